// The text library of the user-message tests: the job-ticket failure texts 576 to 581,
// each naming its id, and the title 600.
#include "bpcom.h"
#include "briskplat.h"

extern "C" {

__attribute__((visibility("default"))) BP_STRING_ENTRY BpStringTable[] = {
    {576, u"text 576 parse"},  {577, u"text 577 read"},  {578, u"text 578 write"},
    {579, u"text 579 other"},  {580, u"text 580 open"},  {581, u"text 581 create"},
    {600, u"Job ticket"},      {0, nullptr}};
__attribute__((visibility("default"))) BP_RESOURCE_ENTRY BpResourceTable[] = {{nullptr, nullptr, nullptr, 0}};

}  // extern "C"
