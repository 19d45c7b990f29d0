/* The imaging engine's function interface: one header per family, gathered here. */
#ifndef QENG_H
#define QENG_H

#include "qeng_types.h"
#include "qeng_memory.h"
#include "qeng_messages.h"
#include "qeng_lock.h"
#include "qeng_platform.h"
#include "qeng_strings.h"
#include "qeng_hash.h"
#include "qeng_ccitt.h"
#include "qeng_lzw.h"
#include "qeng_rowdiff.h"
#include "qeng_layout.h"
#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_io.h"
#include "qeng_env.h"
#include "qeng_sb.h"
#include "qeng_state.h"
#include "qeng_locale.h"
#include "qeng_format.h"
#include "qeng_textdata.h"
#include "qeng_fileformat.h"
#include "qeng_hdr.h"
#include "qeng_hdrmgr.h"
#include "qeng_compdata.h"
#include "qeng_infofield.h"
#include "qeng_engine.h"
#include "qeng_desc.h"
#include "qeng_library.h"

#endif
