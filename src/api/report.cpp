/*
 * Registers the report routes and answers them through the shared resource templates, which bind
 * bodies, check identifiers and call the repository.
 */
#include "api/report.hpp"

#include "api/resource.hpp"
#include "api/service.hpp"

namespace wren::api {

void Report(ApiRouter& root) {
    const bool open = root.Svc().Conf->Access.OpenReportWrites;
    // A public form files reports.
    root.POST("/report/create", CreateReport);
    // When `open` is true this registers a plain POST: no token is checked, and the body falls
    // under the open-route size limit.
    root.POSTJWTUnless(open, "/report/delete/:id", DeleteReport);
    root.GETContent("/report/list", ReportList);
    root.GETContent("/report/detail/:id", ReportDetail);
    root.POSTJWTUnless(open, "/report/update", UpdateReport);
}

Reply CreateReport(http::Context& c, ApiSession& s) { return resource::Create<model::Report>(c, s); }

Reply DeleteReport(http::Context& c, ApiSession& s) { return resource::Delete<model::Report>(c, s); }

// Newest first; reports have no position.
Reply ReportList(http::Context& c, ApiSession& s) {
    return resource::ListAll<model::Report>(c, s, {{"createTime", -1}});
}

Reply ReportDetail(http::Context& c, ApiSession& s) { return resource::DetailById<model::Report>(c, s); }

// The body's "_id" names the record, as the path has no identifier; a zero one is refused.
Reply UpdateReport(http::Context& c, ApiSession& s) { return resource::Update<model::Report>(c, s); }

}  // namespace wren::api
