// The bus between sites, as the program wires it: at the centre the site
// view (runtime/site_view.h) feeding the track picture; at a site the
// answers to the centre's actions, applied through the alarm service.
#ifndef QUAR_HOST_PROGRAM_BUS_SITES_H
#define QUAR_HOST_PROGRAM_BUS_SITES_H

#include <string>

#include "bus/bus_sink.h"
#include "program/options.h"
#include "quar/api.h"

namespace quar_program {

// The centre: reads the sites --bus-view names into the picture, the
// device list and the alarm list; false with why.
bool centre_view_start(const ProgramOptions &o, const quar_bus::BusConfig &link, std::string &why);
void centre_view_stop();

// The answer of site own_site to a centre's action request (JSON both):
// {"ok":true,"alarm":{...}} when applied, else {"ok":false,"status":N,
// "error":"..."}. Exported for tests.
QUAR_API std::string site_action_answer(const std::string &own_site, const std::string &request);

// A site with zones: answers the centre's actions; false with why.
bool site_actions_start(const quar_bus::BusConfig &link, std::string &why);
void site_actions_stop();

} // namespace quar_program

#endif // QUAR_HOST_PROGRAM_BUS_SITES_H
