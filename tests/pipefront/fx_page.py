"""Page N of a TIFF-FX file as its samples: tifffile reads the tags and the uncoded strips,
Pillow decodes JPEG strips without turning their components into RGB. Writes OUT as a PGM
(one sample) or PPM (three ITULab samples) and prints "grey" or "itulab"; prints "other"
for a page of another kind (bilevel), which ImageMagick reads itself.

usage: fx_page.py FILE N OUT
"""
import io
import sys

import numpy as np
import tifffile
from PIL import Image


def main():
    path, index, out = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    with tifffile.TiffFile(path) as tif:
        page = tif.pages[index]
        tags = page.tags
        photometric = tags['PhotometricInterpretation'].value
        compression = tags['Compression'].value
        if photometric != 10:
            print('other')
            return
        width = tags['ImageWidth'].value
        height = tags['ImageLength'].value
        samples = tags['SamplesPerPixel'].value if 'SamplesPerPixel' in tags else 1
        if compression == 1:
            data = page.asarray()
        elif compression == 7:
            tables = tags['JPEGTables'].value if 'JPEGTables' in tags else b''
            rows = []
            fh = tif.filehandle
            for offset, count in zip(page.dataoffsets, page.databytecounts):
                fh.seek(offset)
                strip = fh.read(count)
                if tables:
                    # Abbreviated strip: the tables go in after its start of image.
                    strip = strip[:2] + tables[2:-2] + strip[2:]
                im = Image.open(io.BytesIO(strip))
                if samples == 3:
                    im.draft('YCbCr', im.size)  # the components as coded, not made RGB
                rows.append(np.asarray(im))
            data = np.concatenate(rows, axis=0)
        else:
            raise SystemExit('compression %d of an ITULab page' % compression)
        data = np.asarray(data, dtype=np.uint8).reshape(height, width, samples)
    if samples == 1:
        Image.fromarray(data[:, :, 0], 'L').save(out, format='PPM')
        print('grey')
    else:
        Image.fromarray(data, 'RGB').save(out, format='PPM')
        print('itulab')


main()
