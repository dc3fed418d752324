// The plan view page: its HTML, script and style sheet, served as they are.
#ifndef QUAR_HOST_HTTP_PLAN_VIEW_PAGE_H
#define QUAR_HOST_HTTP_PLAN_VIEW_PAGE_H

#include <string>

namespace quar_http {

std::string plan_view_html();
std::string plan_view_js();
std::string plan_view_css();

} // namespace quar_http

#endif // QUAR_HOST_HTTP_PLAN_VIEW_PAGE_H
