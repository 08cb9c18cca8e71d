// The HTTP(S) transport every request of a run goes through.
//
// One libcurl handle per process, so consecutive requests may reuse a
// connection; every request starts from a reset handle with its own
// time-out and an empty cookie store, so nothing from one exchange leaks
// into the next. Requests go straight to the URL's host whatever proxy the
// environment names: the REST API is the local cluster's, and a session
// cookie must not pass through a third party.
//
// Redirects are followed here, not by libcurl, and only to the scheme,
// host and port the request was sent to. A 307 or 308 sends the body
// again, which for the login is the password: a redirect elsewhere (or
// from https to http) would hand it, the session cookie or any command's
// body to whoever the Location names, so it stops the request instead.
#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

#include "vnqli.h"

namespace vnqli {

namespace {

// Certificates trusted in addition to the system store, for a REST server
// whose certificate the cluster issued itself.
const char kExtraCaFile[] = ".vnqlica.pem";

struct Exchange {
    std::string body;
    std::string set_cookie;
    std::string extra_ca_path;
    std::string extra_ca_error;
};

size_t on_body(char *data, size_t size, size_t count, void *user)
{
    static_cast<Exchange *>(user)->body.append(data, size * count);
    return size * count;
}

bool starts_with_nocase(const std::string &s, const char *prefix)
{
    size_t n = std::strlen(prefix);
    return s.size() >= n && strncasecmp(s.c_str(), prefix, n) == 0;
}

size_t on_header(char *data, size_t size, size_t count, void *user)
{
    Exchange *x = static_cast<Exchange *>(user);
    std::string line(data, size * count);
    // A redirect's reply is not the answer: only the last reply's cookie
    // counts.
    if (starts_with_nocase(line, "HTTP/"))
        x->set_cookie.clear();
    else if (x->set_cookie.empty() && starts_with_nocase(line, "Set-Cookie:"))
        x->set_cookie = trim(line.substr(11));
    return size * count;
}

// Adds the extra certificates to the TLS context's store. Setting a CA
// file on the handle instead would replace the system store, not add to
// it.
CURLcode on_ssl_context(CURL *, void *ssl_ctx, void *user)
{
    Exchange *x = static_cast<Exchange *>(user);
    FILE *f = fopen(x->extra_ca_path.c_str(), "re");
    if (!f) {
        if (errno == ENOENT)
            return CURLE_OK;
        x->extra_ca_error = x->extra_ca_path + ": " + std::strerror(errno);
        return CURLE_SSL_CACERT_BADFILE;
    }
    X509_STORE *store = SSL_CTX_get_cert_store(static_cast<SSL_CTX *>(ssl_ctx));
    int added = 0;
    while (X509 *cert = PEM_read_X509(f, nullptr, nullptr, nullptr)) {
        X509_STORE_add_cert(store, cert);  // a duplicate is harmless
        X509_free(cert);
        added++;
    }
    fclose(f);
    ERR_clear_error();
    if (added == 0) {
        x->extra_ca_error = x->extra_ca_path + ": no PEM certificate in the file";
        return CURLE_SSL_CACERT_BADFILE;
    }
    return CURLE_OK;
}

CURL *shared_handle()
{
    static CURL *handle = [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        return curl_easy_init();
    }();
    return handle;
}

struct HeaderList {
    curl_slist *list = nullptr;
    void add(const std::string &h) { list = curl_slist_append(list, h.c_str()); }
    ~HeaderList() { curl_slist_free_all(list); }
};

const int kMaxRedirects = 10;

// Scheme, host and port of a URL (the scheme's port where none is
// written), lower-cased; "" when the URL cannot be parsed.
std::string origin_of(const std::string &url)
{
    std::unique_ptr<CURLU, void (*)(CURLU *)> u(curl_url(), curl_url_cleanup);
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        return "";
    std::string origin;
    for (CURLUPart part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
        char *text = nullptr;
        if (curl_url_get(u.get(), part, &text, CURLU_DEFAULT_PORT) != CURLUE_OK)
            return "";
        origin += text;
        origin += ' ';
        curl_free(text);
    }
    for (char &c : origin)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return origin;
}

bool is_redirect(long status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

void set_method(CURL *h, const std::string &method, const std::string *body)
{
    // Back to a plain GET first: the handle keeps the last hop's method.
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    if (method == "GET")
        return;
    if (method == "POST")
        curl_easy_setopt(h, CURLOPT_POST, 1L);
    else
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (body) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
    }
}

std::string exchange_failure(CURL *h, CURLcode rc, const Exchange &x, const char *errbuf)
{
    std::string cause = !x.extra_ca_error.empty() ? x.extra_ca_error
                        : *errbuf                 ? std::string(errbuf)
                                                  : curl_easy_strerror(rc);
    long os_errno = 0;
    curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
    if (os_errno != 0) {
        std::string os_text = std::strerror(static_cast<int>(os_errno));
        for (char &c : os_text)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        cause += ": " + os_text;
    }
    return cause;
}

}  // namespace

long request_timeout(const std::string &method, const std::string &url)
{
    if (method == "POST")
        return url.find("replace") != std::string::npos ? 300 : 90;
    if (method == "DELETE")
        return 300;
    return 30;  // GET, PUT
}

Result perform(const Request &r)
{
    Result result;
    CURL *h = shared_handle();
    if (!h) {
        result.error = r.method + " " + r.url + ": cannot start the HTTP client";
        return result;
    }
    curl_easy_reset(h);
    Exchange x;
    x.extra_ca_path = home_directory() + "/" + kExtraCaFile;
    char errbuf[CURL_ERROR_SIZE] = "";
    long timeout = r.timeout_seconds > 0 ? r.timeout_seconds : request_timeout(r.method, r.url);

    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, on_ssl_context);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &x);
    // Cookies the server sets while this exchange lasts (across redirects)
    // live in the handle's store, emptied before every request.
    curl_easy_setopt(h, CURLOPT_COOKIEFILE, "");
    curl_easy_setopt(h, CURLOPT_COOKIELIST, "ALL");
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &x);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);

    // The server reads the body as JSON whatever it is declared as: no
    // content type goes with it, nor a request to wait for "100 Continue".
    HeaderList headers;
    headers.add("Content-Type:");
    headers.add("Expect:");
    if (r.send_cookie) {
        std::string name, value;
        if (stored_cookie(&name, &value))
            headers.add("Cookie: " + name + "=" + value);
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);

    const std::string origin = origin_of(r.url);
    std::string url = r.url;
    std::string method = r.method;
    const std::string *body = (r.has_body || r.method == "POST") ? &r.body : nullptr;
    // The time-out bounds the whole exchange, redirects included.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout);
    for (int redirects = 0;; redirects++) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(left.count(), 1)));
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        set_method(h, method, body);
        x.body.clear();
        CURLcode rc = curl_easy_perform(h);
        if (rc != CURLE_OK) {
            result.error = r.method + " " + r.url + ": " + exchange_failure(h, rc, x, errbuf);
            return result;
        }
        long status = 0;
        char *location = nullptr;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
        if (!is_redirect(status) || !location)
            break;
        if (redirects == kMaxRedirects) {
            result.error = r.method + " " + r.url + ": stopped after " + std::to_string(kMaxRedirects) +
                           " redirects";
            return result;
        }
        if (origin.empty() || origin_of(location) != origin) {
            result.error = r.method + " " + r.url + ": the server redirects to " + location +
                           ", not the scheme, host and port the request went to: not followed";
            return result;
        }
        url = location;
        // As browsers do: 301, 302 and 303 turn into a GET without a body;
        // 307 and 308 repeat the request as it was.
        if (status != 307 && status != 308) {
            method = "GET";
            body = nullptr;
        }
    }
    result.ok = true;
    result.body = std::move(x.body);
    result.set_cookie = std::move(x.set_cookie);
    return result;
}

std::string request_body(const json &body)
{
    return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

Result try_call(const std::string &method, const std::string &path, const json *body)
{
    Request r;
    r.method = method;
    r.url = base_url() + path;
    if (body) {
        r.has_body = true;
        r.body = request_body(*body);
    }
    Result res = perform(r);
    if (res.ok)
        res.body = reply_or_error_envelope(res.body);
    return res;
}

std::string call(const std::string &method, const std::string &path)
{
    Result res = try_call(method, path, nullptr);
    if (!res.ok)
        stop(res.error);
    return res.body;
}

std::string call(const std::string &method, const std::string &path, const json &body)
{
    Result res = try_call(method, path, &body);
    if (!res.ok)
        stop(res.error);
    return res.body;
}

std::string segment(const std::string &value)
{
    if (value.empty() || value == "." || value == "..")
        stop("\"" + value + "\" cannot name a resource in the request path");
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : value) {
        unsigned char c = static_cast<unsigned char>(ch);
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    std::strchr("-_.~$&+:=@", c) != nullptr;
        if (keep && c != 0) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xF]);
        }
    }
    return out;
}

}  // namespace vnqli
