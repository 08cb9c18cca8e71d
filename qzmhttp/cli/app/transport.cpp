// The HTTP(S) transport every request of a run goes through.
//
// One libcurl handle per process, so consecutive requests may reuse a
// connection; every request starts from a reset handle with its own
// time-out and an empty cookie store, so nothing from one exchange leaks
// into the next. Requests go straight to the URL's host whatever proxy the
// environment names: the REST API is the local cluster's, and a session
// cookie must not pass through a third party.
#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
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

    curl_easy_setopt(h, CURLOPT_URL, r.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout * 1000);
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
        // Sent as a header of our own: libcurl drops it when a redirect
        // leads to another host, so the session stays with the API.
        if (stored_cookie(&name, &value))
            headers.add("Cookie: " + name + "=" + value);
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);

    if (r.method == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
        if (r.method == "POST")
            curl_easy_setopt(h, CURLOPT_POST, 1L);
        else
            curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, r.method.c_str());
        if (r.has_body || r.method == "POST") {
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, r.body.data());
        }
    }

    CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK) {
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
        result.error = r.method + " " + r.url + ": " + cause;
        return result;
    }
    result.ok = true;
    result.body = std::move(x.body);
    result.set_cookie = std::move(x.set_cookie);
    return result;
}

Result try_call(const std::string &method, const std::string &path, const json *body)
{
    Request r;
    r.method = method;
    r.url = base_url() + path;
    if (body) {
        r.has_body = true;
        r.body = body->dump(-1, ' ', false, json::error_handler_t::replace);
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
