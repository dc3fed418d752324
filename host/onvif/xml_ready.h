// libxml2 made ready once per process, before any thread parses or builds
// (its global state is set up by the first caller, not by each).
#ifndef QUAR_HOST_ONVIF_XML_READY_H
#define QUAR_HOST_ONVIF_XML_READY_H

#include <libxml/parser.h>

#include <mutex>

namespace quar_onvif {

inline void xml_ready()
{
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
}

} // namespace quar_onvif

#endif // QUAR_HOST_ONVIF_XML_READY_H
