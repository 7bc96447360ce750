#pragma once
// The service's configuration: read once from YAML, completed by the environment,
// read-only afterwards.
#include <cstdint>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace wren::conf {

struct JwtConf {
    std::string Realm;
    std::string Key;  // secret: never printed
    int64_t TimeoutHour = 0;
};
struct MysqlConf {
    std::string DSN;
};
struct RedisConf {
    std::string Addr;
    std::string Password;  // secret
    int64_t Db = 0;
};
struct LogConf {
    std::string FileName;
    int32_t Level = 0;
    std::string ServiceName;
};
struct MongoConf {
    std::string DSN;
    std::string Database;
};
struct ConfigerConf {
    std::string Mongo;
    std::string Redis;
};
struct NatsConf {
    std::string Url;
    int64_t MaxReconnect = 0;
    int64_t ReconnDelaySecond = 0;
    int64_t StreamReplicas = 1;  // copies of each stream the bus adds
    std::string OsgconvStreamTopic;
    std::string ShadowStreamTopic;
    std::string HdrProcStreamTopic;
    std::string RenderStreamTopic;
};
struct ObsConf {
    std::string Bucket;
    std::string AccessKeyId;
    std::string SecrateKey;  // secret
    std::string Endpoint;
};

// Settings of the HTTP engine, beyond the fields above; zero means the built-in default
// unless a field says otherwise.
struct HttpConf {
    std::string Host;                     // the address to listen on; empty: every interface
    int32_t IoThreads = 0;                // default: the core count
    int32_t Workers = 0;                  // handler pool; default: 4 x the core count
    int64_t HeaderTimeoutSecond = 0;      // a request head must arrive within this; default 60
    int64_t MaxHeaderBytes = 0;           // default 1 MiB
    int64_t MaxBodyBytes = 0;             // default 64 MiB (uploads)
    int64_t MaxJsonBodyBytes = 0;         // bodies of JSON routes; default 16 MiB
    int64_t MaxOpenBodyBytes = 0;         // bodies of routes without a token; default 64 KiB
    int64_t ListStreamBytes = 0;          // list answers past this are streamed, not held; default 1 MiB
    int64_t BodyIdleTimeoutSecond = 0;    // a body that sends nothing for this long ends; default 60
    int64_t MinBodyBytesPerSecond = 512;  // a slower body ends after a window; 0 (or less): no minimum
    int64_t MinBodyRateWindowSecond = 0;  // the window of that average; default 30
    std::string SpoolDir;                 // where large upload parts wait; default the temporary folder
    int32_t MaxFormParts = 0;             // parts of one upload form; default 1000
    int32_t MaxSpoolFiles = 0;            // files of one upload form waiting in SpoolDir at once; default 16
    std::string SessionKey;               // 14-byte cookie signing key; a secret, never printed
    int64_t DrainSecond = 0;      // after SIGINT/SIGTERM, keep serving this long (readiness down); 0: stop at once
    int64_t StopGraceSecond = 1;  // once accepting stops, requests in progress have this long; 0 or less: default
    std::string TrustedProxies;   // addresses or networks whose word on the client is believed; comma-separated
};

// Where uploads are stored.
struct UploadConf {
    std::string Dir;  // holds "files" and "images"; empty: the working directory
    // Images: the most pixels a header may claim (a decompression bomb is refused by its
    // pixels, not its bytes), the widths of the derivatives, and the images taken at once
    // per process (each holds its decoded pixels; beyond it, 503). 0 in-flight: no bound.
    int64_t MaxImagePixels = 50'000'000;
    std::string ImageWidths = "400,800,1600";
    int32_t ImagesInFlight = 2;
};

// The editor's console, static files served at /admin/.
struct AdminConf {
    bool Enabled = true;
    std::string Dir = "web/admin";  // relative to the working directory, as from the repository's root
};

// Routes that are closed by default because they let any caller destroy or publish
// content; each flag re-opens its routes without a token, for deployments whose
// callers rely on that.
struct AccessConf {
    bool OpenReportWrites = false;  // report delete and update
    bool OpenMaintenance = false;   // the bulk rewrites
    bool OpenUploads = false;       // file and image upload, upload policy
    // Writes without a token per client address and minute, per process; 0 or less: no limit.
    int64_t OpenWritesPerMinute = 60;
};

// The answer cache of the content reads (off: every read goes to the database).
struct CacheConf {
    bool Enabled = false;
    int64_t MaxBytes = 64 << 20;  // answers held, keys and bookkeeping included
    int64_t TtlSecond = 60;       // bounds what a write that bypassed the service leaves stale
};

// The reader's full-text search (GET /search): each copy keeps its own index on local disk.
struct SearchConf {
    bool Enabled = true;
    std::string Dir = "search-index";  // relative to the working directory; one copy's alone
    int64_t RescanSecond = 60;         // how often the index is compared with the database whole
};

// The change feed: every content write as one event on a JetStream stream, through an
// outbox in the database so that a copy killed mid-write loses none and invents none.
struct FeedConf {
    // Off unless asked for: each write then takes several more database round trips.
    bool Enabled = false;
    std::string Stream = "WREN_CONTENT";   // made at start with nats.streamReplicas copies
    std::string Subject = "wren.content";  // events go to <Subject>.<resource>.<op>
    int64_t LeaseSecond = 60;              // a write's hold on its record; past it another copy settles it
    int64_t DuplicateWindowSecond = 300;   // the stream drops a repeated event id within this time
    int64_t MaxAgeHour = 168;              // events older than this leave the stream (0: kept)
};

// A shared cache (a CDN, Varnish) in front: the content reads name what they depend on, and
// each content event purges those names.
struct CdnConf {
    bool SurrogateKeys = false;      // Surrogate-Key and xkey on the content reads
    int64_t SharedMaxAgeSecond = 0;  // above 0: successful reads say s-maxage=N instead of no-cache
    std::string PurgeUrl;            // where purges by key go (PURGE with an xkey-purge header); empty: none
    std::string PurgeConsumer = "wren-cdn-purge";  // the durable consumer all copies share
};

// Signed deliveries of the content events to the endpoints listed in File (JSON:
// {"endpoints":[{"name","url","subjects":[...],"secret"}]}); no file, no webhooks.
struct WebhooksConf {
    std::string File;
    int64_t RetrySecond = 3600;         // how long an event is tried before it is a dead letter
    int64_t BackoffFirstMillis = 1000;  // the wait after the first failure, doubled each time
    int64_t BackoffCapSecond = 300;     // and never longer than this
    int64_t TimeoutSecond = 10;         // one delivery's whole exchange
    std::string DeadStream = "WREN_WEBHOOKS_DEAD";
    std::string DeadSubject = "wren.webhooks.dead";  // <DeadSubject>.<endpoint name>
};

// The editors' drafts, schedules and preview links.
struct WorkflowConf {
    int64_t PreviewMaxSeconds = 604800;  // the longest a preview link lives (a week)
};

struct AppConf {
    std::string Name;
    std::string Version;
    std::string SaveType;
    bool IsRelease = false;
    bool IsIgnoreUserType = false;
    std::string PublicBaseUrl;
    JwtConf Jwt;
    MysqlConf Mysql;
    RedisConf Redis;
    LogConf Log;
    int32_t Port = 0;
    MongoConf Mongo;
    ConfigerConf Configer;
    NatsConf Nats;
    ObsConf Obs;
    HttpConf Http;
    AccessConf Access;
    UploadConf Upload;
    AdminConf Admin;
    CacheConf Cache;
    SearchConf Search;
    FeedConf Feed;
    CdnConf Cdn;
    WebhooksConf Webhooks;
    WorkflowConf Workflow;
    std::string OriginStatic;  // the address the static-address rewrite replaces
    std::string TargetStatic;  // and what it puts in its place
};

// Reads and decodes the YAML file (no environment, no logger change); `unknownKeys`, when
// given, receives the keys that no setting reads (see DecodeAppConf).
Result<AppConf> LoadConfFile(const std::string& filepath, std::vector<std::string>* unknownKeys = nullptr);

// LoadConfFile, then configures the logger, applies the environment overrides,
// prints the configuration lines and publishes the record through AppConfig().
Result<const AppConf*> NewAppConf(const std::string& filePath);

// The finished record; null until NewAppConf has succeeded.
const AppConf* AppConfig();

}  // namespace wren::conf
