// The JPEG wrapper's message list: the libjpeg (IJG release 6) message table as the
// conversion side numbers it, 121 entries. The wrapper returns these codes; a library
// message is mapped onto them by its text, and one the list lacks maps to 0. The notice
// and version lines (73, 74) carry the library's own texts.
#pragma once

// Numbers the wrapper's JPEG messages in one list, an X-macro expanded wherever a table of them is
// needed: the enum below takes name and code, and texts in jpeg_record.cpp takes the text. That
// array is filled by position, so an entry's code must equal its place in the list; swapping two
// entries would give both codes the wrong text, and it would still compile. Matching uses strcmp
// on the whole string, so a changed space or format specifier leaves that library message at 0. A
// // comment cannot go between entries, since the trailing backslash would join the rest of the
// list to it.
#define JPEG_WRAPPER_MESSAGES(X) \
    X(jmsg_nomessage, 0, "Bogus message code %d") \
    X(jerr_arith_restricted, 1, "Sorry, there are legal restrictions on arithmetic coding") \
    X(jerr_bad_align_type, 2, "ALIGN_TYPE is wrong, please fix") \
    X(jerr_bad_alloc_chunk, 3, "MAX_ALLOC_CHUNK is wrong, please fix") \
    X(jerr_bad_buffer_mode, 4, "Bogus buffer control mode") \
    X(jdx_bad_cinfo, 5, "Invalid cinfo - probable abort") \
    X(jerr_bad_component_id, 6, "Invalid component ID %d in SOS") \
    X(jerr_bad_dctsize, 7, "IDCT output block size %d not supported") \
    X(jerr_bad_in_colorspace, 8, "Bogus input colorspace") \
    X(jerr_bad_j_colorspace, 9, "Bogus JPEG colorspace") \
    X(jerr_bad_length, 10, "Bogus marker length") \
    X(jerr_bad_mcu_size, 11, "Sampling factors too large for interleaved scan") \
    X(jerr_bad_pool_id, 12, "Invalid memory pool code %d") \
    X(jerr_bad_precision, 13, "Unsupported JPEG data precision %d") \
    X(jcx_bad_quality, 14, "Invalid quality setting specified") \
    X(jerr_bad_progression, 15, "Invalid progressive parameters Ss=%d Se=%d Ah=%d Al=%d") \
    X(jerr_bad_prog_script, 16, "Invalid progressive parameters at scan script entry %d") \
    X(jerr_bad_sampling, 17, "Bogus sampling factors") \
    X(jerr_bad_scan_script, 18, "Invalid scan script at entry %d") \
    X(jerr_bad_state, 19, "Improper call to JPEG library in state %d") \
    X(jerr_bad_virtual_access, 20, "Bogus virtual array access") \
    X(jerr_buffer_size, 21, "Buffer passed to JPEG library is too small") \
    X(jerr_cant_suspend, 22, "Suspension not allowed here") \
    X(jerr_ccir601_notimpl, 23, "CCIR601 sampling not implemented yet") \
    X(jerr_component_count, 24, "Too many color components: %d, max %d") \
    X(jerr_conversion_notimpl, 25, "Unsupported color conversion request") \
    X(jerr_dac_index, 26, "Bogus DAC index %d") \
    X(jerr_dac_value, 27, "Bogus DAC value 0x%x") \
    X(jerr_bad_dht_counts, 28, "Bogus DHT counts") \
    X(jerr_dht_index, 29, "Bogus DHT index %d") \
    X(jerr_dqt_index, 30, "Bogus DQT index %d") \
    X(jerr_empty_image, 31, "Empty JPEG image (DNL not supported)") \
    X(jerr_ems_read, 32, "Read from EMS failed") \
    X(jerr_ems_write, 33, "Write to EMS failed") \
    X(jerr_eoi_expected, 34, "Didn't expect more than one scan") \
    X(jerr_file_read, 35, "Input file read error") \
    X(jerr_file_write, 36, "Output file write error --- out of disk space?") \
    X(jerr_fract_sample_notimpl, 37, "Fractional sampling not implemented yet") \
    X(jerr_huff_clen_overflow, 38, "Huffman code size table overflow") \
    X(jerr_huff_missing_code, 39, "Missing Huffman code table entry") \
    X(jerr_image_too_big, 40, "Maximum supported image dimension is %u pixels") \
    X(jerr_input_empty, 41, "Empty input file") \
    X(jerr_input_eof, 42, "Premature end of input file") \
    X(jdx_no_error_record, 43, "Memory alloc failure for error manager") \
    X(jerr_mismatched_quant_table, 44, "Cannot transcode due to multiple use of quantization table %d") \
    X(jerr_missing_data, 45, "Scan script does not transmit all data") \
    X(jerr_mode_change, 46, "Invalid color quantization mode change") \
    X(jerr_not_implemented, 47, "Not implemented yet") \
    X(jerr_not_compiled, 48, "Requested feature was omitted at compile time") \
    X(jerr_no_backing_store, 49, "Backing store not supported") \
    X(jerr_no_huff_table, 50, "Huffman table 0x%02x was not defined") \
    X(jerr_no_image, 51, "JPEG datastream contains no image") \
    X(jerr_no_quant_table, 52, "Quantization table 0x%02x was not defined") \
    X(jerr_no_soi, 53, "Not a JPEG file: starts with 0x%02x 0x%02x") \
    X(jerr_out_of_memory, 54, "Insufficient memory (case %d)") \
    X(jerr_quant_components, 55, "Cannot quantize more than %d color components") \
    X(jerr_quant_few_colors, 56, "Cannot quantize to fewer than %d colors") \
    X(jerr_quant_many_colors, 57, "Cannot quantize to more than %d colors") \
    X(jerr_sof_duplicate, 58, "Invalid JPEG file structure: two SOF markers") \
    X(jerr_sof_no_sos, 59, "Invalid JPEG file structure: missing SOS marker") \
    X(jerr_sof_unsupported, 60, "Unsupported JPEG process: SOF type 0x%02x") \
    X(jerr_soi_duplicate, 61, "Invalid JPEG file structure: two SOI markers") \
    X(jerr_sos_no_sof, 62, "Invalid JPEG file structure: SOS before SOF") \
    X(jerr_tfile_create, 63, "Failed to create temporary file %s") \
    X(jerr_tfile_read, 64, "Read failed on temporary file") \
    X(jerr_tfile_seek, 65, "Seek failed on temporary file") \
    X(jerr_tfile_write, 66, "Write failed on temporary file --- out of disk space?") \
    X(jerr_too_little_data, 67, "Application transferred too few scanlines") \
    X(jerr_unknown_marker, 68, "Unsupported marker type 0x%02x") \
    X(jerr_virtual_bug, 69, "Virtual array controller messed up") \
    X(jerr_width_overflow, 70, "Image too wide for this implementation") \
    X(jerr_xms_read, 71, "Read from XMS failed") \
    X(jerr_xms_write, 72, "Write to XMS failed") \
    X(jmsg_copyright, 73, nullptr) \
    X(jmsg_version, 74, nullptr) \
    X(jtrc_16bit_tables, 75, "Caution: quantization tables are too coarse for baseline JPEG") \
    X(jtrc_adobe, 76, "Adobe APP14 marker: version %d, flags 0x%04x 0x%04x, transform %d") \
    X(jtrc_app0, 77, "Unknown APP0 marker (not JFIF), length %u") \
    X(jtrc_app14, 78, "Unknown APP14 marker (not Adobe), length %u") \
    X(jtrc_dac, 79, "Define Arithmetic Table 0x%02x: 0x%02x") \
    X(jtrc_dht, 80, "Define Huffman Table 0x%02x") \
    X(jtrc_dqt, 81, "Define Quantization Table %d  precision %d") \
    X(jtrc_dri, 82, "Define Restart Interval %u") \
    X(jtrc_ems_close, 83, "Freed EMS handle %u") \
    X(jtrc_ems_open, 84, "Obtained EMS handle %u") \
    X(jtrc_eoi, 85, "End Of Image") \
    X(jtrc_huffbits, 86, "        %3d %3d %3d %3d %3d %3d %3d %3d") \
    X(jtrc_jfif_density, 87, "JFIF APP0 marker, density %dx%d  %d") \
    X(jtrc_jfif_badthumbnailsize, 88, "Warning: thumbnail image size does not match data length %u") \
    X(jwrn_jfif_minor, 89, "Unknown JFIF minor revision number %d.%02d") \
    X(jtrc_jfif_thumbnail, 90, "    with %d x %d thumbnail image") \
    X(jtrc_skip_marker, 91, "Skipping marker 0x%02x, length %u") \
    X(jtrc_parmless_marker, 92, "Unexpected marker 0x%02x") \
    X(jtrc_quantvals, 93, "        %4u %4u %4u %4u %4u %4u %4u %4u") \
    X(jtrc_quant_3_ncolors, 94, "Quantizing to %d = %d*%d*%d colors") \
    X(jtrc_quant_ncolors, 95, "Quantizing to %d colors") \
    X(jtrc_quant_selected, 96, "Selected %d colors for quantization") \
    X(jtrc_recovery_action, 97, "At marker 0x%02x, recovery action %d") \
    X(jtrc_rst, 98, "RST%d") \
    X(jtrc_smooth_notimpl, 99, "Smoothing not supported with nonstandard sampling ratios") \
    X(jtrc_sof, 100, "Start Of Frame 0x%02x: width=%u, height=%u, components=%d") \
    X(jtrc_sof_component, 101, "    Component %d: %dhx%dv q=%d") \
    X(jtrc_soi, 102, "Start of Image") \
    X(jtrc_sos, 103, "Start Of Scan: %d components") \
    X(jtrc_sos_component, 104, "    Component %d: dc=%d ac=%d") \
    X(jtrc_sos_params, 105, "  Ss=%d, Se=%d, Ah=%d, Al=%d") \
    X(jtrc_tfile_close, 106, "Closed temporary file %s") \
    X(jtrc_tfile_open, 107, "Opened temporary file %s") \
    X(jtrc_unknown_ids, 108, "Unrecognized component IDs %d %d %d, assuming YCbCr") \
    X(jtrc_xms_close, 109, "Freed XMS handle %u") \
    X(jtrc_xms_open, 110, "Obtained XMS handle %u") \
    X(jwrn_adobe_xform, 111, "Unknown Adobe color transform code %d") \
    X(jwrn_bogus_progression, 112, "Inconsistent progression sequence for component %d coefficient %d") \
    X(jwrn_extraneous_data, 113, "Corrupt JPEG data: %u extraneous bytes before marker 0x%02x") \
    X(jwrn_hit_marker, 114, "Corrupt JPEG data: premature end of data segment") \
    X(jwrn_huff_bad_code, 115, "Corrupt JPEG data: bad Huffman code") \
    X(jwrn_jfif_major, 116, "Warning: unknown JFIF revision number %d.%02d") \
    X(jwrn_jpeg_eof, 117, "Premature end of JPEG file") \
    X(jwrn_must_resync, 118, "Corrupt JPEG data: found marker 0x%02x instead of RST%d") \
    X(jwrn_not_sequential, 119, "Invalid SOS parameters for sequential JPEG") \
    X(jwrn_too_much_data, 120, "Application transferred too many scanlines")

namespace convpipe::jpeg {

// Turns X(jerr_bad_length, 10, "Bogus marker length") into the enumerator jerr_bad_length = 10 and
// drops the text. The comma is part of the expansion because the list puts nothing between its
// entries; it also separates the last entry from message_count. A new message belongs after 120,
// with code 121: inserted in the middle without renumbering, it would shift the texts that follow
// it against their codes.
#define JPEG_WRAPPER_MESSAGE_ENTRY(name, code, text) name = code,
// message_count has no value of its own, so it becomes one more than the enumerator before it:
// jwrn_too_much_data is 120, which gives 121. It sizes the texts array and bounds the search and
// the range check in jpeg_record.cpp, so the entry with the highest code must stay last. If the
// last code were 119, the array would have 120 places for 121 texts and would not compile; if it
// were 125, the places past the texts would hold null. The enum is unscoped so that its names
// convert to int without a cast, as the assignments into to_wrapper need.
enum Message : int { JPEG_WRAPPER_MESSAGES(JPEG_WRAPPER_MESSAGE_ENTRY) message_count };
#undef JPEG_WRAPPER_MESSAGE_ENTRY

}  // namespace convpipe::jpeg
