// The sub-pipeline runner moved to the flow layer; this name stays for the files that still
// include it from here.
#pragma once

#include "flow/inner_chain.h"
