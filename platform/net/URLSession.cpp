/*
 * Performs HTTP requests with libcurl, one Transfer object per request. data() wraps stream() with
 * a handler that collects the body, and stream() runs a Transfer on the calling thread. Its loop
 * lets libcurl work, then checks for failure, cancellation, completion, idleness and ticks, and
 * sleeps until the next deadline. The libcurl callbacks run inside that loop, pass data to the
 * handlers and record activity, and leave a handler's exception in the Transfer for run() to
 * rethrow. Only the cancel flag is written from other threads.
 */
#include "platform/net/URLSession.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <curl/curl.h>
#include <exception>
#include <memory>
#include <mutex>

namespace platform::net {
namespace {

using Clock = std::chrono::steady_clock;

// libcurl needs its global set-up before any handle is made; call_once makes concurrent first
// transfers wait until it is done.
void initialiseCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
    void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct ListDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Codes without a case become unknown. A handler that throws also makes libcurl report a write
// error, but run() rethrows the handler's exception before it consults this table.
URLError::Code codeFor(CURLcode code) {
    using C = URLError::Code;
    switch (code) {
        case CURLE_UNSUPPORTED_PROTOCOL: return C::unsupportedURL;
        case CURLE_URL_MALFORMAT: return C::badURL;
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST: return C::cannotFindHost;
        case CURLE_COULDNT_CONNECT: return C::cannotConnectToHost;
        case CURLE_OPERATION_TIMEDOUT: return C::timedOut;
        case CURLE_SSL_CONNECT_ERROR: return C::secureConnectionFailed;
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH: return C::serverCertificateUntrusted;
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_PARTIAL_FILE:
        case CURLE_GOT_NOTHING:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
        case CURLE_HTTP3: return C::networkConnectionLost;
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_BAD_CONTENT_ENCODING: return C::badServerResponse;
        case CURLE_TOO_MANY_REDIRECTS: return C::httpTooManyRedirects;
        case CURLE_ABORTED_BY_CALLBACK: return C::cancelled;
        case CURLE_FILESIZE_EXCEEDED: return C::dataLengthExceedsMaximum;
        case CURLE_WRITE_ERROR: return C::cannotWriteToFile;
        default: return C::unknown;
    }
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    // Header lines arrive from libcurl with their line ending, hence the extra characters at this
    // end.
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// Returns -1 unless the whole value is one non-negative number. Repeated fields are joined, so "5,
// 5" stops the parser at the comma and gives -1. With a transfer encoding the length would not
// describe the body, so it is ignored.
std::int64_t contentLength(const HTTPHeaderFields& headers) {
    const auto text = headers.value("Content-Length");
    if (!text || headers.value("Transfer-Encoding")) return -1;
    std::int64_t value = -1;
    const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (ec != std::errc() || end != text->data() + text->size() || value < 0) return -1;
    return value;
}

// One transfer: one easy handle driven by its own multi handle on the calling thread, so that a
// stop request or a tick can interrupt the wait at once.
class Transfer {
public:
    // Configuration, request and handlers are held by reference and must outlive run().
    Transfer(const URLSessionConfiguration& configuration, const URLRequest& request, const StreamHandlers& handlers,
             std::stop_token stop)
        : configuration_(configuration), request_(request), handlers_(handlers), stop_(std::move(stop)) {}

    HTTPResponse run() {
        if (stop_.stop_requested()) throw URLError(URLError::Code::cancelled);
        initialiseCurlOnce();
        std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
        std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
        if (!easy || !multi) throw URLError(URLError::Code::unknown, "libcurl could not be initialised");
        std::unique_ptr<curl_slist, ListDeleter> headerList;
        for (const auto& [name, value] : request_.headers.fields()) {
            // "Name;" is libcurl's way to send a header with an empty value.
            const std::string line = value.empty() ? name + ";" : name + ": " + value;
            // On failure the append returns null and leaves the old list intact, so headerList
            // still owns and frees it.
            curl_slist* next = curl_slist_append(headerList.get(), line.c_str());
            if (next == nullptr) throw URLError(URLError::Code::unknown, "out of memory");
            (void)headerList.release();
            // From the second field on, next is the head that headerList already held. Resetting
            // without the release before it would free the list just extended.
            headerList.reset(next);
        }
        configure(easy.get(), headerList.get());

        curl_multi_add_handle(multi.get(), easy.get());
        // Destruction runs in reverse order of declaration: the stop callback is unregistered
        // first, then the easy handle leaves the multi handle, and then the header list and both
        // handles are freed. Moving these declarations could free something still in use.
        struct Detach {
            CURLM* m;
            CURL* e;
            ~Detach() { curl_multi_remove_handle(m, e); }
        } detach{multi.get(), easy.get()};
        // Runs on the thread that requests the stop, or right here if that has already happened.
        // curl_multi_wakeup may be called from another thread and ends a poll in progress, so the
        // loop sees the flag without waiting out its time-out.
        std::stop_callback onStop(stop_, [this, m = multi.get()] {
            cancelled_ = true;
            curl_multi_wakeup(m);
        });

        const auto start = Clock::now();
        lastActivity_ = start;
        const bool ticking = handlers_.onTick && handlers_.tickInterval.count() > 0;
        auto nextTick = start + handlers_.tickInterval;
        // A negative interval counts as zero, and zero fails the transfer on the first pass that
        // neither finishes it nor sees activity newer than the clock reading.
        const auto idle = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(std::max(request_.timeoutInterval, 0.0)));
        CURLcode result = CURLE_OK;
        bool finished = false;
        while (!finished) {
            int running = 0;
            // The result set here has no case in codeFor(), so the caller gets URLError::unknown.
            if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
                result = CURLE_OUT_OF_MEMORY;
                break;
            }
            if (failure_ || cancelled_) break;
            int queued = 0;
            while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
                if (message->msg == CURLMSG_DONE) {
                    // The result is copied at once because libcurl owns the message and may drop
                    // it on later calls.
                    result = message->data.result;
                    finished = true;
                }
            }
            if (finished) break;
            // Read after curl_multi_perform, whose callbacks may just have moved lastActivity_
            // forward.
            const auto now = Clock::now();
            if (now - lastActivity_ >= idle) {
                timedOut_ = true;
                break;
            }
            if (ticking && now >= nextTick) {
                try {
                    handlers_.onTick();
                } catch (...) {
                    failure_ = std::current_exception();
                    break;
                }
                nextTick += handlers_.tickInterval;
                // Missed ticks are skipped, not made up for. With a 100 ms interval, a tick due at
                // 100 but handled at 350 would be due again at 200, which has passed, so the next
                // is set to 450. Handled at 130, it stays at 200.
                if (nextTick <= now) nextTick = now + handlers_.tickInterval;
            }
            auto deadline = lastActivity_ + idle;
            if (ticking) deadline = std::min(deadline, nextTick);
            // Rounded up, since a remaining 0.4 ms cut to 0 would make the loop spin until the
            // deadline. The clock is read again because onTick may have taken time. With 5000 ms
            // left the poll waits 1000 and the loop comes round again.
            const auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(std::clamp<long long>(wait, 0, 1000)), nullptr);
        }

        // The order decides what the caller sees: a throwing handler also leaves a libcurl error
        // behind, and its own exception must win. A stop that arrives just as the transfer
        // completes still reports cancelled.
        if (failure_) std::rethrow_exception(failure_);
        if (cancelled_) throw URLError(URLError::Code::cancelled);
        if (timedOut_) throw URLError(URLError::Code::timedOut);
        if (result != CURLE_OK) {
            auto code = codeFor(result);
            // libcurl reports a reply without a status line (HTTP/0.9) as an unsupported protocol.
            if (result == CURLE_UNSUPPORTED_PROTOCOL && status_ == 0 &&
                (request_.url.scheme() == "http" || request_.url.scheme() == "https"))
                code = URLError::Code::badServerResponse;
            // The buffer holds libcurl's specific message for this transfer; if it was left empty,
            // the general text for the code is used.
            throw URLError(code, errorBuffer_[0] ? errorBuffer_ : curl_easy_strerror(result));
        }
        if (!delivered_) deliverHead(easy.get());
        return std::move(head_);
    }

private:
    // libcurl copies string options, but keeps plain pointers to the error buffer, the header list
    // and the callback object. These must live until the easy handle is done, so they belong to
    // the Transfer or to run().
    void configure(CURL* e, curl_slist* headerList) {
        curl_easy_setopt(e, CURLOPT_URL, request_.url.absoluteString().c_str());
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
        // Set apart from the initial protocols so that a redirect cannot lead to another scheme
        // either.
        curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(e, CURLOPT_MAXREDIRS, 16L);
        // Keeps libcurl from using signals for time-outs, which is unsuitable in a program with
        // several threads.
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        // Without this, a proxy's "200" reply to CONNECT would reach onHeader and be delivered as
        // the final head ahead of the server's own.
        curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errorBuffer_);
        // HEAD needs its own option: sent as a custom method, it would leave libcurl waiting for a
        // body that never comes.
        if (request_.httpMethod == "HEAD")
            curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
        else if (request_.httpMethod != "GET")
            curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request_.httpMethod.c_str());
        else
            curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, headerList);

        // An empty proxy and an empty exclusion list keep libcurl from reading the environment.
        std::optional<ProxyServer> proxy;
        if (configuration_.connectionProxies)
            proxy = request_.url.scheme() == "https" ? configuration_.connectionProxies->https
                                                     : configuration_.connectionProxies->http;
        if (proxy) {
            // An IPv6 address gets brackets, "::1" becoming "[::1]", so that its colons are not
            // taken for a port separator.
            proxyHost_ = proxy->host.find(':') != std::string::npos ? "[" + proxy->host + "]" : proxy->host;
            curl_easy_setopt(e, CURLOPT_PROXY, proxyHost_.c_str());
            curl_easy_setopt(e, CURLOPT_PROXYPORT, static_cast<long>(proxy->port));
            curl_easy_setopt(e, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
        } else {
            curl_easy_setopt(e, CURLOPT_PROXY, "");
        }
        curl_easy_setopt(e, CURLOPT_NOPROXY, "");

        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
        curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
        // Larger receive blocks: fewer callbacks and writes per megabyte on fast links.
        curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 512L * 1024);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::onWrite);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
        curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Transfer::onProgress);
        curl_easy_setopt(e, CURLOPT_XFERINFODATA, this);
        // Progress reports are off by default; without this line onProgress would not run and
        // uploads would not count as activity.
        curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
        easy_ = e;
    }

    // Heads of interim (1xx) and followed redirect responses are collected and then discarded
    // when the next status line arrives.
    static size_t onHeader(char* data, size_t, size_t size, void* user) {
        // libcurl calls this once per header line. Any return value other than size aborts the
        // transfer.
        auto* self = static_cast<Transfer*>(user);
        self->lastActivity_ = Clock::now();
        if (self->delivered_) return size;  // trailers
        const std::string_view line(data, size);
        // A new status line starts a new head. In "HTTP/1.1 200 OK" the three characters after the
        // first space give 200; if they are not digits, status_ stays 0.
        if (line.starts_with("HTTP/")) {
            self->status_ = 0;
            self->fields_.clear();
            const auto space = line.find(' ');
            if (space != std::string_view::npos) {
                const auto code = line.substr(space + 1, 3);
                std::from_chars(code.data(), code.data() + code.size(), self->status_);
            }
            return size;
        }
        const std::string_view content = trim(line);
        // The blank line ends a head. Status 0 counts as interim, and a 3xx without Location is
        // final because there is nothing to follow.
        if (content.empty()) {
            const int status = self->status_;
            const bool interim = status < 200;
            const bool redirected = status >= 300 && status < 400 &&
                                    std::any_of(self->fields_.begin(), self->fields_.end(),
                                                [](const auto& f) { return equalsIgnoringCase(f.first, "Location"); });
            if (!interim && !redirected) return self->deliverHead(self->easy_) ? size : 0;
            return size;
        }
        // Tested on the raw line, as trimming has already removed the leading blank from content.
        if (line.front() == ' ' || line.front() == '\t') {
            // Obsolete line folding continues the previous field.
            if (!self->fields_.empty()) self->fields_.back().second.append(" ").append(content);
            return size;
        }
        const auto colon = content.find(':');
        if (colon == std::string_view::npos) return size;
        self->fields_.emplace_back(std::string(trim(content.substr(0, colon))),
                                   std::string(trim(content.substr(colon + 1))));
        return size;
    }

    static size_t onWrite(char* data, size_t, size_t size, void* user) {
        auto* self = static_cast<Transfer*>(user);
        self->lastActivity_ = Clock::now();
        // Body bytes can arrive while onHeader is still holding the head back; it is delivered now
        // so that onResponse precedes onData.
        if (!self->delivered_ && !self->deliverHead(self->easy_)) return CURL_WRITEFUNC_ERROR;
        if (!self->handlers_.onData) return size;
        try {
            self->handlers_.onData(std::span(reinterpret_cast<const std::uint8_t*>(data), size));
        } catch (...) {
            // An exception must not unwind through libcurl's C code, so it is stored and the
            // transfer is aborted by return value.
            self->failure_ = std::current_exception();
            return CURL_WRITEFUNC_ERROR;
        }
        return size;
    }

    static int onProgress(void* user, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
        auto* self = static_cast<Transfer*>(user);
        // libcurl also calls this when nothing has moved, so only changed counters count as
        // activity; otherwise an idle transfer would never time out.
        if (downloaded != self->downloaded_ || uploaded != self->uploaded_) {
            self->downloaded_ = downloaded;
            self->uploaded_ = uploaded;
            self->lastActivity_ = Clock::now();
        }
        // A non-zero value aborts from inside curl_multi_perform, before the loop gets to check
        // the flag itself.
        return self->cancelled_ ? 1 : 0;
    }

    // Reports the current head as the final one; false when the handler refused it.
    bool deliverHead(CURL* e) {
        // Set before the handler runs, so that onResponse is not called a second time even if it
        // throws.
        delivered_ = true;
        const char* effective = nullptr;
        // The address after redirects. If it does not parse, head_.url keeps the request's URL
        // from its initialiser.
        if (curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective != nullptr)
            if (auto url = URL::parse(effective)) head_.url = std::move(*url);
        head_.statusCode = status_;
        for (auto& [name, value] : fields_) head_.headers.add(std::move(name), std::move(value));
        fields_.clear();
        // Must follow the move of the fields, since it reads the length from head_.headers.
        head_.expectedContentLength = contentLength(head_.headers);
        if (!handlers_.onResponse) return true;
        try {
            handlers_.onResponse(head_);
        } catch (...) {
            failure_ = std::current_exception();
            return false;
        }
        return true;
    }

    const URLSessionConfiguration& configuration_;
    const URLRequest& request_;
    const StreamHandlers& handlers_;
    std::stop_token stop_;
    CURL* easy_ = nullptr;
    std::string proxyHost_;
    char errorBuffer_[CURL_ERROR_SIZE] = {};
    int status_ = 0;
    std::vector<HTTPHeaderFields::Field> fields_;
    // Initialised from request_, which therefore has to be declared above it.
    HTTPResponse head_{request_.url, 0, {}, -1};
    bool delivered_ = false;
    std::exception_ptr failure_;
    // Atomic because the stop callback may set it on another thread while the transfer reads it.
    std::atomic<bool> cancelled_{false};
    bool timedOut_ = false;
    Clock::time_point lastActivity_{};
    curl_off_t downloaded_ = 0;
    curl_off_t uploaded_ = 0;
};

}  // namespace

URLSession::URLSession(URLSessionConfiguration configuration) : configuration_(std::move(configuration)) {}

URLSession::DataResult URLSession::data(const URLRequest& request, std::stop_token stop,
                                        std::int64_t maxBodyBytes) const {
    Data body;
    StreamHandlers handlers;
    handlers.onData = [&](std::span<const std::uint8_t> block) {
        // body never exceeds the limit, so the unsigned subtraction cannot wrap. With a limit of
        // 10 and 8 bytes held, a block of 3 fails as 3 > 2, and a block of 2 fits. The check
        // precedes the insert, so an oversized block is not stored.
        if (maxBodyBytes >= 0 && block.size() > static_cast<std::uint64_t>(maxBodyBytes) - body.size())
            throw URLError(URLError::Code::dataLengthExceedsMaximum);
        body.insert(body.end(), block.begin(), block.end());
    };
    HTTPResponse response = stream(request, handlers, std::move(stop));
    return {std::move(body), std::move(response)};
}

// The Transfer lives only for this call, so references to the arguments suffice, and calls on one
// session share nothing but the configuration, which they only read.
HTTPResponse URLSession::stream(const URLRequest& request, const StreamHandlers& handlers, std::stop_token stop) const {
    return Transfer(configuration_, request, handlers, std::move(stop)).run();
}

}  // namespace platform::net
