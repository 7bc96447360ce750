#pragma once
// Report endpoints: anyone may file a report and read them; deleting or changing one
// takes a token unless the deployment re-opened those routes (access.openReportWrites).
#include "api/router.hpp"

namespace wren::api {

void Report(ApiRouter& root);

Reply CreateReport(http::Context& c, ApiSession& s);
Reply DeleteReport(http::Context& c, ApiSession& s);
Reply ReportList(http::Context& c, ApiSession& s);
Reply ReportDetail(http::Context& c, ApiSession& s);
Reply UpdateReport(http::Context& c, ApiSession& s);

}  // namespace wren::api
