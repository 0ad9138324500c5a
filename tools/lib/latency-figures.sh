#!/usr/bin/env bash
# latency-figures.sh BUILD_DIR OUT_DIR ROUNDS: the round-trip figures of
# tools/bench (HV_BENCH_ONLY=session: only the Session's). Sets up a link with real latency (latency-link.sh), runs
# hv-identity-service in the server's network namespace and bench_latency in
# the client's, for each delay and protocol, then once more over a lossy
# link. Prints the figures; exits non-zero when the link cannot be set up or
# any run fails, and never measures on loopback instead.
set -euo pipefail
build=$1 out=$2 rounds=$3
. "$(dirname "$0")/latency-link.sh"

service=$build/identityprovider/hv-identity-service
bench=$build/tests/benchmarks/bench_latency
users=identityprovider/sample-users.json
link_dir=$(realpath -m "$out/link")
server=$HV_LINK_SERVER_ADDRESS
# The sign-in's endpoints over HTTPS too, for the session's figure.
sign_in_host=signin.bench.example

# nginx as the API's HTTPS server, behind the service's proxy, in the
# server's namespace. Every answer names the token it was asked with.
nginx_config() {
    local dir=$1 http2=$2
    cat <<EOF
daemon off;
master_process off;
pid $dir/nginx.pid;
error_log $dir/nginx-error.log warn;
events { worker_connections 256; }
http {
    client_body_temp_path $dir/body;
    proxy_temp_path $dir/proxy;
    fastcgi_temp_path $dir/fastcgi;
    uwsgi_temp_path $dir/uwsgi;
    scgi_temp_path $dir/scgi;
    access_log off;
    map \$http_authorization \$account { "~^Bearer (?<token>.+)\$" \$token; default ""; }
    default_type application/json;
    server {
        listen 127.0.0.1:8443 ssl;
        http2 $http2;
        ssl_protocols TLSv1.3;
        ssl_certificate $dir/server.pem;
        ssl_certificate_key $dir/server.key;
        location = /userprofile/v1/users/@me { return 200 '{"userId":"\$account"}'; }
        location = /identity/v1/users/@me/analytics {
            return 200 '{"analyticsId":"an-\$account"}';
        }
    }
}
EOF
}

# run DELAY_MS LOSS_PERCENT PROTOCOL SERVER BENCH_ARGUMENTS...
# SERVER: "service" (the local identity service's own HTTPS server) or nginx.
# The service's further options, if any, are in the array service_options.
service_options=()
run() {
    local delay=$1 loss=$2 protocol=$3 api_server=$4
    shift 4
    rm -rf "$link_dir" && mkdir -p "$link_dir"
    hv_link_up "$link_dir" "$delay" "$loss" || return 1
    local http2="" label="HTTP/1.1" upstream=() nginx_pid="" status=0
    [ "$protocol" = h2 ] && http2=--http2 label="HTTP/2"
    if [ "$api_server" = nginx ]; then
        upstream=(--upstream 8443 --server-certificate "$link_dir")
        label="$label (nginx)"
        set -- "$@" --echo-server
    fi
    # nsenter runs the server in its own process (no --fork), so that $! is
    # the server itself and the kill below reaches it.
    nsenter -t "$HV_LINK_SERVER" -n "$service" --listen "$server" --port 3128 $http2 \
        "${upstream[@]}" --users "$users" --client bench=http://127.0.0.1/bench/callback \
        --sign-in-port 8410 --sign-in-host "$sign_in_host" --ca-certificate "$link_dir/ca.pem" \
        "${service_options[@]}" >"$link_dir/service.log" 2>&1 &
    local service_pid=$!
    for _ in $(seq 1 100); do
        grep -q "sign-in at" "$link_dir/service.log" && break
        sleep 0.1
    done
    if ! grep -q "sign-in at" "$link_dir/service.log"; then
        echo "latency figures: the service did not start: $(cat "$link_dir/service.log")" >&2
        status=1
    elif [ "$api_server" = nginx ]; then
        mkdir -p "$link_dir"/{body,proxy,fastcgi,uwsgi,scgi}
        nginx_config "$link_dir" "$([ "$protocol" = h2 ] && echo on || echo off)" \
            >"$link_dir/nginx.conf"
        nsenter -t "$HV_LINK_SERVER" -n nginx -c "$link_dir/nginx.conf" >"$link_dir/nginx.log" 2>&1 &
        nginx_pid=$!
        for _ in $(seq 1 100); do
            [ -s "$link_dir/nginx.pid" ] && break
            sleep 0.1
        done
        if [ ! -s "$link_dir/nginx.pid" ]; then
            echo "latency figures: nginx did not start: $(cat "$link_dir"/nginx*.log)" >&2
            status=1
        fi
    fi
    # The session's figure keeps a sign-in in a Secret Service of its own.
    local launcher=()
    case " $* " in
    *" session "* | *" openid "*) launcher=(dbus-run-session -- sh tests/auto/session/withkeyring.sh) ;;
    esac
    if [ "$status" -eq 0 ]; then
        hv_link_client "${launcher[@]}" "$bench" --proxy "$server:3128" \
            --ca-certificates "$link_dir/ca.pem" --token-url "https://$sign_in_host/token" \
            --users "$users" --sign-in-url "http://$server:8410/authorize" \
            --label "$label, $delay ms each way${loss:+, $loss % loss each way}" "$@" || status=$?
    fi
    kill "$service_pid" $nginx_pid 2>/dev/null || true
    wait "$service_pid" $nginx_pid 2>/dev/null || true
    hv_link_down
    return "$status"
}

# The Session: from the redirect to the profile, and a remembered session
# at the next start, at 10, 50 and 100 ms round trips. The Session takes
# only https endpoints off loopback: its sign-in page is the sign-in host's.
# Then who signed in with OpenID Connect alone, the provider discovered at
# the sign-in host: the name in the ID token, or from UserInfo only.
session_figures() {
    for delay in 5 25 50; do
        run "$delay" "" h2 service --rounds "$rounds" --only session \
            --sign-in-url "https://$sign_in_host/authorize"
        service_options=(--issuer-on-sign-in-host)
        run "$delay" "" h2 service --rounds "$rounds" --only openid \
            --sign-in-url "https://$sign_in_host/authorize" --issuer "https://$sign_in_host"
        service_options=(--issuer-on-sign-in-host --claims-in-userinfo-only)
        run "$delay" "" h2 service --rounds "$rounds" --only openid \
            --sign-in-url "https://$sign_in_host/authorize" --issuer "https://$sign_in_host" \
            --claims-in-userinfo-only
        service_options=()
    done
}

# HV_BENCH_ONLY=session: only the Session's figures, for working on them.
if [ "${HV_BENCH_ONLY:-}" = session ]; then
    session_figures
    exit 0
fi
for delay in 5 25; do
    for protocol in h2 http1; do
        run "$delay" "" "$protocol" service --rounds "$rounds"
    done
done
# A point between the two, for the picture.
for protocol in h2 http1; do
    run 15 "" "$protocol" service --rounds "$rounds" --only first
done
# A production web server instead of the service's own.
for delay in 5 25; do
    for protocol in h2 http1; do
        run "$delay" "" "$protocol" nginx --rounds "$rounds" --only first
        run "$delay" "" "$protocol" nginx --rounds "$rounds" --only switch
    done
done
session_figures
# Loss: every one of the sign-ins completes.
run 25 1 h2 service --rounds 200 --only many
