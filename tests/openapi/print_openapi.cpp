// Writes the API description of the whole route table, as /openapi.json serves it, to a
// file, without data stores and without listening: what the validation step checks. The
// database handle is an empty one that nothing reaches: the routes then take the stages a
// served copy has (the idempotency keys among them).
//   wren_openapi_print OUT.json [CONF.yaml]
#include <fstream>
#include <iostream>

#include "api/openapi.hpp"
#include "api/operations.hpp"
#include "api/service.hpp"
#include "conf/app.hpp"
#include "db/db.hpp"

int main(int argc, char** argv) {
    using namespace wren;
    if (argc < 2 || argc > 3) {
        std::cerr << "usage: wren_openapi_print OUT.json [CONF.yaml]\n";
        return 2;
    }
    conf::AppConf app;
    if (argc == 3) {
        auto loaded = conf::LoadConfFile(argv[2]);
        if (!loaded) {
            std::cerr << loaded.error().Text() << "\n";
            return 2;
        }
        app = std::move(*loaded);
    }
    if (app.Http.SessionKey.empty()) app.Http.SessionKey = "openapi-print-";  // no line about a random key
    api::ServiceOptions o;
    o.engine.ioThreads = 1;
    o.engine.workers = 1;
    o.engine.verbose = false;
    auto svc = api::NewServiceCore(app, std::make_shared<db::MongoDB>(), nullptr, std::move(o));
    api::RegRouters(*svc);
    api::RegOperations(*svc, {});
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out << api::OpenApiWithServer(api::OpenApiDocument(*svc),
                                  api::OpenApiServerUrl(app.PublicBaseUrl, "127.0.0.1:8080"));
    out.close();
    if (!out) {
        std::cerr << "cannot write " << argv[1] << "\n";
        return 2;
    }
    return 0;
}
