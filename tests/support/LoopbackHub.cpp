#include "tests/support/LoopbackHub.hpp"

#include "tests/support/ChildProcess.hpp"
#include "tools/harness/TempFolder.hpp"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <future>
#include <httplib.h>
#include <openssl/evp.h>
#include <stdexcept>
#include <thread>

namespace testsupport {
namespace {

// Two digits a byte, high half first: 0xa7 becomes "a7". EVP_Digest sets the length, so SHA-1
// gives 40 characters and SHA-256 gives 64.
std::string hexDigest(const EVP_MD* md, const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, md, nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 15]);
    }
    return out;
}

// httplib's own pool, with each connection served inside the fork gate: a child forked by a test
// never starts while a hub thread allocates. A job is taken, run and destroyed inside the gate.
// The pool is made once its threads have all started: a thread still starting holds the sanitizer's
// thread registry, and a child forked meanwhile would hang at its own first thread.
class GatedPool final : public httplib::TaskQueue {
public:
    explicit GatedPool(std::size_t threads) {
        for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
        std::unique_lock lock(mutex_);
        // Each worker counts itself in work() before it looks for a job, so this wait ends once
        // every one of them is running.
        ready_.wait(lock, [&] { return started_ == threads; });
    }
    void enqueue(std::function<void()> job) override {
        // Queueing may allocate and holds mutex_, so it too happens inside the gate. The gate is
        // taken before mutex_, in the same order as in work().
        std::shared_lock gate(forkGate());
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(job));
        }
        // The constructor's wait on ready_ is over by now, so only workers can be waiting and
        // waking one is enough.
        ready_.notify_one();
    }
    // Jobs still queued are run before the workers leave, since a worker returns only when it
    // finds the queue empty. The joins therefore wait for them.
    void shutdown() override {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        ready_.notify_all();
        for (auto& thread : threads_) thread.join();
    }

private:
    void work() {
        {
            std::lock_guard lock(mutex_);
            ++started_;
        }
        ready_.notify_all();
        for (;;) {
            {
                std::unique_lock lock(mutex_);
                // An idle worker waits here without the gate; holding it would keep a fork waiting
                // for as long as no request came.
                ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
                if (jobs_.empty()) return;
            }
            // mutex_ was released before the gate was taken, so another worker may have emptied
            // the queue in between. That is why the queue is checked again below.
            std::shared_lock gate(forkGate());
            std::unique_lock lock(mutex_);
            if (jobs_.empty()) continue;
            // Declared after the gate's lock and so destroyed before it: whatever the job frees is
            // freed inside the gate.
            std::function<void()> job = std::move(jobs_.front());
            jobs_.pop_front();
            // Serving a connection can take long; without this unlock no other job could be queued
            // or taken meanwhile.
            lock.unlock();
            job();
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::size_t started_ = 0;
    std::vector<std::thread> threads_;
};

bool sameIgnoringCase(const std::string& a, const std::string& b) {
    // The casts are needed because std::tolower is undefined for a negative char other than EOF.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

// Outside the unnamed namespace: the hub's Impl, which has linkage, holds it.
struct StoredFile {
    std::string content;
    bool lfs = false;
};

// The name is matched in any case, and of several headers with that name the first one recorded is
// returned.
std::optional<std::string> RecordedRequest::header(const std::string& name) const {
    for (const auto& [key, value] : headers)
        if (sameIgnoringCase(key, name)) return value;
    return std::nullopt;
}

struct LoopbackHub::Impl {
    httplib::Server server;
    std::thread thread;
    mutable std::mutex mutex;
    // repo → revision → path → file
    std::map<std::string, std::map<std::string, std::map<std::string, StoredFile>>> repos;
    std::map<std::string, nlohmann::json> listings;  // key: repo + "\n" + revision + "\n" + folder
    // Entries in one page of a listing; 0 puts the whole listing in one answer.
    std::size_t pageSize = 0;
    std::vector<Interceptor> interceptors;
    std::vector<RecordedRequest> requests;
    std::string baseURL;
    // Set when the server makes its pool. A promise can be set only once, so a hub can listen only
    // once.
    std::promise<void> pooled;

    void handle(const httplib::Request& req, httplib::Response& res);
    std::optional<CannedResponse> serveRepository(const RecordedRequest& request);
    std::optional<nlohmann::json> listing(const std::string& repo, const std::string& revision,
                                          const std::string& folder);
};

namespace {

// Finds the registered repository that `rest` starts with (followed by "/"), longest first.
std::optional<std::string> matchRepo(
    const std::map<std::string, std::map<std::string, std::map<std::string, StoredFile>>>& repos,
    const std::map<std::string, nlohmann::json>& listings, const std::string& rest) {
    // A repository's name may itself hold slashes, so the path cannot simply be split. With
    // "org/a" and "org/a/b" both known, "org/a/b/tree/main" must go to the longer name, and the
    // slash required after a match keeps "org/a" from claiming "org/ab/tree/main". Names from the
    // listings count too, so a repository without any file is found.
    std::vector<std::string> names;
    for (const auto& [name, _] : repos) names.push_back(name);
    for (const auto& [key, _] : listings) names.push_back(key.substr(0, key.find('\n')));
    std::sort(names.begin(), names.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    for (const auto& name : names)
        if (rest.size() > name.size() && rest.compare(0, name.size(), name) == 0 && rest[name.size()] == '/')
            return name;
    return std::nullopt;
}

void apply(const CannedResponse& canned, const httplib::Request& req, httplib::Response& res) {
    // Left unset, httplib answers a Range request itself with 206 (or 416). It would also cut the
    // body of any other answer to the range, so a response that ignores Range drops the parsed
    // ranges (the request object belongs to this one exchange).
    if (canned.status != 200 || !canned.honourRange) {
        res.status = canned.status;
        const_cast<httplib::Request&>(req).ranges.clear();
    }
    for (const auto& [name, value] : canned.headers) res.set_header(name, value);
    if (canned.chunkSize == 0 && canned.chunkDelay.count() == 0 && !canned.dropAfterBytes) {
        res.set_content(canned.body, canned.contentType);
        return;
    }
    auto body = std::make_shared<std::string>(canned.body);
    // A chunk size of 0 with a delay or a drop sends the body as one chunk.
    const std::size_t chunk = canned.chunkSize == 0 ? std::max<std::size_t>(body->size(), 1) : canned.chunkSize;
    const auto delay = canned.chunkDelay;
    const auto dropAfter = canned.dropAfterBytes;
    // httplib calls the provider until the announced length is sent, after apply has returned, so
    // the lambda shares ownership of the body. Returning false breaks the connection off, and the
    // client gets fewer bytes than announced. With chunks of 4 and a drop after 10, the calls
    // write 4, 4 and 2 bytes, and the next one, at offset 10, fails. Offsets count from the start
    // of the body, also for a range: one starting at 12 would get nothing.
    res.set_content_provider(body->size(), canned.contentType,
                             [body, chunk, delay, dropAfter](size_t offset, size_t length, httplib::DataSink& sink) {
                                 if (dropAfter && offset >= *dropAfter) return false;
                                 if (delay.count() > 0) std::this_thread::sleep_for(delay);
                                 size_t n = std::min(chunk, length);
                                 // The check above ensured that offset is below the limit, so the
                                 // subtraction cannot wrap round.
                                 if (dropAfter) n = std::min(n, *dropAfter - offset);
                                 return sink.write(body->data() + offset, n);
                             });
}

}  // namespace

void LoopbackHub::Impl::handle(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest request;
    request.method = req.method;
    request.path = req.path;
    if (const auto q = req.target.find('?'); q != std::string::npos) request.query = req.target.substr(q + 1);
    for (const auto& [name, value] : req.headers) request.headers.emplace_back(name, value);

    // The interceptors are copied so that they run without the mutex: one may call the hub's own
    // methods, which lock it, without a deadlock. Workers may run the same interceptor at the same
    // time, so its state needs its own lock.
    std::vector<Interceptor> active;
    {
        std::lock_guard lock(mutex);
        requests.push_back(request);
        active = interceptors;
    }
    for (const auto& interceptor : active) {
        // The first interceptor to answer wins, in the order they were added; later ones are not
        // asked.
        if (auto canned = interceptor(request)) {
            apply(*canned, req, res);
            return;
        }
    }
    if (auto canned = serveRepository(request)) {
        apply(*canned, req, res);
        return;
    }
    apply(CannedResponse::json(404, R"({"error":"Repository not found"})"), req, res);
}

// The caller must hold the mutex. A listing set by hand comes before one derived from the files,
// and nullopt means that the revision or folder is unknown.
std::optional<nlohmann::json> LoopbackHub::Impl::listing(const std::string& repo, const std::string& revision,
                                                         const std::string& folder) {
    if (auto it = listings.find(repo + "\n" + revision + "\n" + folder); it != listings.end()) return it->second;
    const auto repoIt = repos.find(repo);
    if (repoIt == repos.end()) return std::nullopt;
    const auto revIt = repoIt->second.find(revision);
    if (revIt == repoIt->second.end()) return std::nullopt;
    std::map<std::string, nlohmann::json> entries;  // path → entry, sorted
    // The root exists as soon as its revision does; any other folder exists only through a file
    // somewhere beneath it.
    bool folderExists = folder.empty();
    for (const auto& [path, file] : revIt->second) {
        const std::string prefix = folder.empty() ? "" : folder + "/";
        if (path.compare(0, prefix.size(), prefix) != 0) continue;
        folderExists = true;
        const auto slash = path.find('/', prefix.size());
        // Only direct children are listed. For folder "a", the file "a/x" is an entry of its own,
        // while "a/b/y" and "a/b/z" both yield the directory "a/b", which the map keeps once. A
        // directory's oid is drawn from its path alone, so it stays the same when files inside
        // change.
        if (slash != std::string::npos) {
            const std::string sub = path.substr(0, slash);
            entries[sub] = {{"type", "directory"}, {"oid", gitBlobSHA1(sub)}, {"path", sub}};
            continue;
        }
        nlohmann::json entry = {
            {"type", "file"}, {"oid", gitBlobSHA1(file.content)}, {"size", file.content.size()}, {"path", path}};
        if (file.lfs)
            entry["lfs"] = {{"oid", sha256(file.content)}, {"size", file.content.size()}, {"pointerSize", 134}};
        entries[path] = std::move(entry);
    }
    if (!folderExists) return std::nullopt;
    nlohmann::json array = nlohmann::json::array();
    for (auto& [_, entry] : entries) array.push_back(std::move(entry));
    return array;
}

// nullopt leaves the answer to handle, which reports an unknown repository; a missing entry is
// answered here with its own 404. An unknown revision counts as a missing entry for a listing, but
// as an unknown repository for a file.
std::optional<CannedResponse> LoopbackHub::Impl::serveRepository(const RecordedRequest& request) {
    std::lock_guard lock(mutex);
    static const std::string api = "/api/models/";
    if (request.path.compare(0, api.size(), api) == 0) {
        const std::string rest = request.path.substr(api.size());
        const auto repo = matchRepo(repos, listings, rest);
        if (!repo) return std::nullopt;
        std::string tail = rest.substr(repo->size() + 1);
        if (tail.compare(0, 5, "tree/") != 0) return std::nullopt;
        tail = tail.substr(5);
        const auto slash = tail.find('/');
        // The revision ends at the first slash, so "main/a/b" is revision "main" and folder "a/b".
        // Without a slash, the whole tail is the revision and the folder is the root.
        const std::string revision = tail.substr(0, slash);
        const std::string folder = slash == std::string::npos ? "" : tail.substr(slash + 1);
        auto entries = listing(*repo, revision, folder);
        if (!entries) return CannedResponse::json(404, R"({"error":"Entry not found"})");
        std::size_t start = 0;
        if (request.query.compare(0, 7, "cursor=") == 0) start = std::stoul(request.query.substr(7));
        const std::size_t count = entries->size();
        // The cursor is the index of the page's first entry. With 5 entries and pages of 2, the
        // pages start at 0, 2 and 4; the first two link to the next one and the last has no Link
        // header. A cursor past the end gives an empty page.
        const std::size_t end = pageSize == 0 ? count : std::min(count, start + pageSize);
        nlohmann::json page = nlohmann::json::array();
        for (std::size_t i = std::min(start, count); i < end; ++i) page.push_back((*entries)[i]);
        CannedResponse response = CannedResponse::json(200, page.dump());
        if (end < count)
            response.headers.emplace_back(
                "Link", "<" + baseURL + request.path + "?cursor=" + std::to_string(end) + ">; rel=\"next\"");
        return response;
    }
    const auto repo = matchRepo(repos, listings, request.path.substr(1));
    if (!repo) return std::nullopt;
    // The 2 skips the slash before the repository's name and the one after it.
    std::string tail = request.path.substr(repo->size() + 2);
    if (tail.compare(0, 8, "resolve/") != 0) return std::nullopt;
    tail = tail.substr(8);
    const auto slash = tail.find('/');
    if (slash == std::string::npos) return std::nullopt;
    // For a repository known only by a listing, operator[] adds an empty one. It holds no
    // revision, so the result is still nullopt.
    const auto revIt = repos[*repo].find(tail.substr(0, slash));
    if (revIt == repos[*repo].end()) return std::nullopt;
    const auto fileIt = revIt->second.find(tail.substr(slash + 1));
    if (fileIt == revIt->second.end()) return CannedResponse::json(404, R"({"error":"Entry not found"})");
    CannedResponse response = CannedResponse::json(200, fileIt->second.content);
    // The same hash as the oid in a listing derived from the files, in quotes, whether or not the
    // file is marked as LFS.
    response.headers.emplace_back("ETag", "\"" + gitBlobSHA1(fileIt->second.content) + "\"");
    response.contentType = "application/octet-stream";
    return response;
}

LoopbackHub::LoopbackHub() : impl_(std::make_unique<Impl>()) {
    // The server reports itself running before it makes its pool: the hub is ready once the pool is.
    impl_->server.new_task_queue = [impl = impl_.get()] {
        // The server takes ownership of the pool. Its constructor waits for its threads, so the
        // promise below is set only when all eight run.
        auto* pool = new GatedPool(8);
        impl->pooled.set_value();
        return pool;
    };
    impl_->server.Get(".*", [this](const httplib::Request& req, httplib::Response& res) { impl_->handle(req, res); });
    // The system picks a free port, so several hubs can run side by side. Binding comes before the
    // thread starts because baseURL needs the port.
    port_ = impl_->server.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot listen on 127.0.0.1");
    impl_->baseURL = "http://127.0.0.1:" + std::to_string(port_);
    impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
    impl_->pooled.get_future().wait();
}

// The handlers use impl_, so the server must have ended before the members go. Once stopped, it
// shuts its pool down, which joins the workers, and then its thread ends.
LoopbackHub::~LoopbackHub() {
    impl_->server.stop();
    impl_->thread.join();
}

std::string LoopbackHub::baseURL() const { return impl_->baseURL; }

void LoopbackHub::addFile(const std::string& repo, const std::string& revision, const std::string& path,
                          std::string content, bool lfs) {
    std::lock_guard lock(impl_->mutex);
    impl_->repos[repo][revision][path] = StoredFile{std::move(content), lfs};
}

// Returns how many files were added. With prefix "m", the file "sub/w.bin" is stored as
// "m/sub/w.bin" and marked as LFS for its ending. Only regular files count, so an empty folder
// leaves no trace in a listing.
int LoopbackHub::addFolder(const std::string& repo, const std::string& revision, const std::filesystem::path& folder,
                           const std::string& prefix) {
    int files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        const std::string relative = std::filesystem::relative(entry.path(), folder).string();
        std::string content = harness::TempFolder::read(entry.path());
        // Turns a failed or short read into an error, where the hub would otherwise serve a
        // truncated file.
        if (content.size() != entry.file_size()) throw std::runtime_error("cannot read " + entry.path().string());
        addFile(repo, revision, prefix.empty() ? relative : prefix + "/" + relative, std::move(content),
                relative.ends_with(".bin"));
        ++files;
    }
    return files;
}

// The entries are served as given, without a check against the stored files, so a test can
// announce sizes or hashes that the files do not have.
void LoopbackHub::setListing(const std::string& repo, const std::string& revision, const std::string& folder,
                             nlohmann::json entries) {
    std::lock_guard lock(impl_->mutex);
    impl_->listings[repo + "\n" + revision + "\n" + folder] = std::move(entries);
}

void LoopbackHub::setPageSize(std::size_t entries) {
    std::lock_guard lock(impl_->mutex);
    impl_->pageSize = entries;
}

void LoopbackHub::intercept(Interceptor interceptor) {
    std::lock_guard lock(impl_->mutex);
    impl_->interceptors.push_back(std::move(interceptor));
}

void LoopbackHub::respondNext(const std::string& path, CannedResponse response, int times) {
    // The count is shared because handle copies the interceptors for each request: a count held by
    // value would never run down. It has its own mutex since workers may reach it together. With
    // `times` 2, the third request for the path goes on to the next interceptor or to the
    // repositories.
    auto remaining = std::make_shared<std::pair<std::mutex, int>>();
    remaining->second = times;
    intercept([path, response, remaining](const RecordedRequest& request) -> std::optional<CannedResponse> {
        if (request.path != path) return std::nullopt;
        std::lock_guard lock(remaining->first);
        if (remaining->second <= 0) return std::nullopt;
        --remaining->second;
        return response;
    });
}

std::vector<RecordedRequest> LoopbackHub::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

// Paths in the order the requests were recorded, including those answered with an error or by an
// interceptor.
std::vector<std::string> LoopbackHub::fileRequests() const {
    std::lock_guard lock(impl_->mutex);
    std::vector<std::string> paths;
    for (const auto& request : impl_->requests)
        if (request.path.find("/resolve/") != std::string::npos) paths.push_back(request.path);
    return paths;
}

// The query is not part of the path, so a listing fetched in three pages counts as three requests.
int LoopbackHub::requestCount(const std::string& path) const {
    std::lock_guard lock(impl_->mutex);
    return static_cast<int>(std::count_if(impl_->requests.begin(), impl_->requests.end(),
                                          [&](const RecordedRequest& r) { return r.path == path; }));
}

std::string LoopbackHub::treePath(const std::string& repo, const std::string& revision, const std::string& folder) {
    return "/api/models/" + repo + "/tree/" + revision + (folder.empty() ? "" : "/" + folder);
}

std::string LoopbackHub::resolvePath(const std::string& repo, const std::string& revision, const std::string& path) {
    return "/" + repo + "/resolve/" + revision + "/" + path;
}

// Git hashes a header before the content: "hello" is hashed as "blob 5", a zero byte, then
// "hello". The zero byte is pushed by itself because a string literal appended as a C string would
// end at it.
std::string LoopbackHub::gitBlobSHA1(const std::string& content) {
    std::string object = "blob " + std::to_string(content.size());
    object.push_back('\0');
    object += content;
    return hexDigest(EVP_sha1(), object);
}

std::string LoopbackHub::sha256(const std::string& content) { return hexDigest(EVP_sha256(), content); }

}  // namespace testsupport
