#pragma once
// The reader's search: GET /search over this copy's full-text index of the articles
// (src/search), and the thread that keeps that index current. The index is built from the
// database at start when its folder holds none (the route answers 503 until then), caught
// up in the background when it does, told at once of every write through this copy, and
// rescanned against the database every search.rescanSecond for the writes of other copies
// and of anything else that writes the database.
#include <memory>
#include <string>

#include "api/router.hpp"
#include "conf/app.hpp"
#include "db/db.hpp"
#include "http/metrics.hpp"

namespace wren::api {

class SiteSearch;

// Starts the index's thread; null when search.enabled is off.
std::shared_ptr<SiteSearch> StartSiteSearch(const conf::SearchConf& conf, std::shared_ptr<db::MongoDB> mongo,
                                            http::Metrics& metrics);

// A write through this copy changed, made or removed the article.
void SearchTouched(const Service& svc, const std::string& id);
// A bulk rewrite changed any number of articles: rescan now.
void SearchRescan(const Service& svc);

void Search(ApiRouter& root);

}  // namespace wren::api
