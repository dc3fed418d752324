// Text for Cursor on Target XML: outside text escaped for an attribute or an
// element's text, and times as the events carry them.
#ifndef QUAR_HOST_COT_COT_XML_H
#define QUAR_HOST_COT_COT_XML_H

#include <cstdint>
#include <string>
#include <string_view>

#include "quar/api.h"

namespace quar_cot {

// text as XML 1.0 character data, fit for an attribute in double or single
// quotes and for an element's text: & < > " ' as references, tab, line
// feed and carriage return as character references (an attribute keeps
// them), other control characters (which XML 1.0 cannot carry) and bytes
// that are not UTF-8 as U+FFFD.
QUAR_API std::string xml_escaped(std::string_view text);

// "2027-01-02T21:12:49.250Z"; epoch milliseconds, UTC.
QUAR_API std::string cot_time(int64_t ms);

// True for a CoT type as events carry it: atoms of letters, digits, '.',
// '_' or '*' joined by '-' ("a-u-G", "a-h-G-U-C", "b-a-g"), 1-80 bytes.
QUAR_API bool cot_type_sound(std::string_view type);

} // namespace quar_cot

#endif // QUAR_HOST_COT_COT_XML_H
