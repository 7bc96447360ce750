# A shared cache in front of wren (Varnish 7 with varnish-modules' xkey): the content reads
# are kept as long as their s-maxage says (cdn.sharedMaxAgeSecond), and each content event
# purges by key what it changed (cdn.purgeUrl pointing here). The backend, wren's address,
# is in backend.vcl beside it (scripts/stack writes one; see the README, "A CDN in front").
vcl 4.1;

import xkey;

include "backend.vcl";

# Purges come from the copies of wren: loopback here; name your copies' addresses.
acl purgers {
    "127.0.0.1";
    "::1";
}

sub vcl_recv {
    if (req.method == "PURGE") {
        if (client.ip !~ purgers) {
            return (synth(403, "Forbidden"));
        }
        if (!req.http.xkey-purge) {
            return (synth(400, "xkey-purge header missing"));
        }
        set req.http.n-gone = xkey.purge(req.http.xkey-purge);
        return (synth(200, "Purged " + req.http.n-gone));
    }
    if (req.method != "GET" && req.method != "HEAD") {
        return (pass);
    }
    # An editor's call carries a token: answered by wren, never kept.
    if (req.http.Authorization || req.url ~ "[?&]token=") {
        return (pass);
    }
    # Only the content reads carry the keys their purges name.
    if (req.url !~ "^/(category|article|banner|report)/(list|detail|search)") {
        return (pass);
    }
    unset req.http.Cookie;
    return (hash);
}

sub vcl_backend_response {
    # Kept only when wren says a shared cache may (a success with s-maxage).
    if (beresp.http.Cache-Control !~ "s-maxage") {
        set beresp.uncacheable = true;
        set beresp.ttl = 120s;
        return (deliver);
    }
    unset beresp.http.Set-Cookie;
}

sub vcl_deliver {
    # The keys are for this cache; the client sees Surrogate-Key only if you keep it.
    unset resp.http.xkey;
    unset resp.http.Surrogate-Key;
}
