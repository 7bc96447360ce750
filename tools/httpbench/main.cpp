// A load-test server: the service's HTTP side (engine, full middleware chain, static images,
// route table) without the bus and the data stores, which load tests of the engine do not need.
//   httpbench [-port N] [-images DIR] [-io THREADS] [-openwrites PER_MINUTE] [-imagewidths LIST]
//             [-inflight N]
#include <cstdlib>
#include <string>
#include <string_view>

#include "api/service.hpp"
#include "util/console.hpp"

int main(int argc, char** argv) {
    using namespace wren;
    int port = 8080;
    std::string images = "images";
    int ioThreads = 0;
    int64_t openWrites = -1;  // the configuration's default
    conf::UploadConf upload;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view flag = argv[i];
        if (flag == "-port") port = std::atoi(argv[i + 1]);
        else if (flag == "-images") images = argv[i + 1];
        else if (flag == "-io") ioThreads = std::atoi(argv[i + 1]);
        else if (flag == "-openwrites") openWrites = std::atoll(argv[i + 1]);
        else if (flag == "-imagewidths") upload.ImageWidths = argv[i + 1];
        else if (flag == "-inflight") upload.ImagesInFlight = std::atoi(argv[i + 1]);
    }
    conf::AppConf app;
    app.Port = port;
    app.Jwt.Key = "bench-only-key";
    app.Http.SessionKey = "bench-session!";
    app.Http.IoThreads = ioThreads;
    app.Upload = upload;
    if (openWrites >= 0) app.Access.OpenWritesPerMinute = openWrites;
    api::ServiceOptions options;
    options.engine = http::OptionsFromConf(app.Http);
    options.engine.fibers = true;  // as the service runs routes when its database is reached without TLS
    options.imagesDir = images;
    auto svc = api::NewServiceCore(app, nullptr, nullptr, std::move(options));
    api::RegRouters(*svc);
    svc->Run();
    return 0;
}
