// The HTTP request serializer: default headers, URL and form encoding, request properties, copies and
// archives, guarded settings, and bodies written to files.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "http/request_serializer.h"
#include "http_test_support.h"
#include "platform/dispatch/run_loop.h"
#include "platform/dispatch/thread.h"

namespace lv {
namespace {

using test::FixedDevice;

std::string urlOf(const std::optional<URLRequest>& r) { return r && r->URL() ? r->URL()->absoluteString() : "(none)"; }

TEST(RequestSerializer, DefaultHeadersFromLanguagesBundleAndDevice) {
    const std::tuple<Dictionary, std::vector<std::string>, const char*, const char*> cases[] = {
        {{{"CFBundleExecutable", "Lunavexa"}, {"CFBundleIdentifier", "x"}, {"CFBundleShortVersionString", "1.2"}}, {}, "",
         "Lunavexa/1.2 (iPhone; iOS 7.1; Scale/2.00)"},
        {{{"CFBundleIdentifier", "com.x"}, {"CFBundleVersion", "120"}}, {"en"}, "en;q=1", "com.x/120 (iPhone; iOS 7.1; Scale/2.00)"},
        {{{"CFBundleExecutable", "Café"}}, {"zh-Hans", "en", "ko"}, "zh-Hans;q=1, en;q=0.9, ko;q=0.8",
         "Cafe/(null) (iPhone; iOS 7.1; Scale/2.00)"},
        {{{"CFBundleExecutable", "韩流"}, {"CFBundleShortVersionString", "2"}}, {"a", "b", "c", "d", "e", "f", "g"},
         "a;q=1, b;q=0.9, c;q=0.8, d;q=0.7, e;q=0.6, f;q=0.5", "han liu/2 (iPhone; iOS 7.1; Scale/2.00)"},
    };
    for (const auto& [info, languages, acceptLanguage, userAgent] : cases) {
        FixedDevice device(info, languages);
        auto serializer = HCHTTPRequestSerializer::serializer();
        EXPECT_EQ(serializer->valueForHTTPHeaderField("Accept-Language"), acceptLanguage);
        EXPECT_EQ(serializer->valueForHTTPHeaderField("User-Agent"), userAgent);
    }
}

TEST(RequestSerializer, ParametersGoIntoTheURLOrAFormBody) {
    FixedDevice device;
    auto serializer = HCHTTPRequestSerializer::serializer();
    const Value params = Value::dictionary({{"b", 2}, {"a", "x y"}});
    const std::tuple<const char*, const char*, Value, const char*, const char*> cases[] = {
        {"GET", "http://h/api", params, "http://h/api?a=x%20y&b=2", nullptr},
        {"GET", "http://h/api?v=1", params, "http://h/api?v=1&a=x%20y&b=2", nullptr},
        {"get", "http://h/api", params, "http://h/api?a=x%20y&b=2", nullptr},
        {"DELETE", "http://h/api", Value(), "http://h/api", nullptr},
        // The query goes before the fragment, where the server sees it.
        {"HEAD", "http://h/api#top", params, "http://h/api?a=x%20y&b=2#top", nullptr},
        {"GET", "http://h/api?v=1#top", params, "http://h/api?v=1&a=x%20y&b=2#top", nullptr},
        {"POST", "http://h/api", Value::dictionary({{"time", ""}, {"cat", 3}, {"action", "newsList"}}), "http://h/api",
         "action=newsList&cat=3&time="},
        {"POST", "http://h/api", Value(), "http://h/api", nullptr},
    };
    for (const auto& [method, url, parameters, expectedURL, body] : cases) {
        const auto request = serializer->requestWithMethod(method, url, parameters);
        EXPECT_EQ(urlOf(request), expectedURL) << method << " " << url;
        EXPECT_EQ(request->HTTPMethod(), method);
        EXPECT_EQ(test::text(request->HTTPBody().value_or(Bytes())), body ? body : "");
        EXPECT_EQ(request->valueForHTTPHeaderField("Content-Type"),
                  body ? std::optional<std::string>("application/x-www-form-urlencoded") : std::nullopt);
        EXPECT_EQ(request->valueForHTTPHeaderField("Accept-Language"), "zh-Hans;q=1, en;q=0.9");
    }
    // The caller's own fields win over the defaults, whatever their case; the body follows the encoding.
    URLRequest own(URL::URLWithString("http://h/api"));
    own.setHTTPMethod("PUT");
    own.setValue("text/plain", "content-type");
    own.setValue("Mine/1", "user-agent");
    serializer->setStringEncoding(StringEncoding::ISOLatin1);
    auto put = serializer->requestBySerializingRequest(own, Value::dictionary({{"é", "é"}}), nullptr);
    EXPECT_EQ(std::tuple(put->valueForHTTPHeaderField("Content-Type"), put->valueForHTTPHeaderField("User-Agent"), test::text(*put->HTTPBody())),
              std::tuple(std::optional<std::string>("text/plain"), std::optional<std::string>("Mine/1"), "%E9=%E9"));
}

TEST(RequestSerializer, HeadersAuthorizationCopiesAndArchives) {
    FixedDevice device;
    auto serializer = HCHTTPRequestSerializer::serializer();
    serializer->setValue("v", "X-Custom");
    serializer->setAuthorizationHeaderFieldWithUsername("Aladdin", "open sesame");
    EXPECT_EQ(serializer->valueForHTTPHeaderField("Authorization"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
    serializer->setAuthorizationHeaderFieldWithUsername("user", "");
    EXPECT_EQ(serializer->valueForHTTPHeaderField("Authorization"), "Basic dXNlcjo=");
    serializer->setAuthorizationHeaderFieldWithToken("abc");
    EXPECT_EQ(serializer->requestWithMethod("GET", "http://h/", Value())->valueForHTTPHeaderField("Authorization"), "Token token=\"abc\"");
    serializer->clearAuthorizationHeader();
    EXPECT_EQ(serializer->HTTPRequestHeaders().keys(), (std::vector<std::string>{"Accept-Language", "User-Agent", "X-Custom"}));

    // A copy keeps headers, style and block, but no encoding, URI methods or request properties.
    serializer->setTimeoutInterval(4);
    serializer->setStringEncoding(StringEncoding::ISOLatin1);
    serializer->setHTTPMethodsEncodingParametersInURI({"GET"});
    serializer->setQueryStringSerializationWithBlock([](const URLRequest&, const Value&, Ref<Error>*) { return std::optional<std::string>("q"); });
    auto copy = serializer->copy();
    EXPECT_EQ(std::pair(copy->valueForHTTPHeaderField("X-Custom"), copy->stringEncoding()), std::pair(std::optional<std::string>("v"), StringEncoding::UTF8));
    auto request = copy->requestWithMethod("DELETE", "http://h/", Value::dictionary({{"a", 1}}));
    EXPECT_EQ(std::pair(urlOf(request), request->timeoutInterval()), std::pair(std::string("http://h/?q"), kDefaultTimeoutInterval));

    // An archive keeps headers and style.
    serializer->setValue("stale", "Accept-Language");
    serializer->setQueryStringSerializationWithStyle(static_cast<HCHTTPRequestQueryStringSerializationStyle>(1));
    const auto archive = KeyedArchiver::archivedDataWithRootObject(Value(serializer), true, nullptr);
    auto decoded = KeyedUnarchiver::unarchivedObjectOfClass(HCHTTPRequestSerializer::runtimeClass(), archive.value_or(Bytes()), nullptr)
                       .objectAs<HCHTTPRequestSerializer>();
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->HTTPRequestHeaders(), serializer->HTTPRequestHeaders());
    EXPECT_EQ(static_cast<unsigned>(decoded->queryStringSerializationStyle()), 1u);
}

TEST(RequestSerializer, RequestPropertiesApplyOnlyOnceSet) {
    FixedDevice device;
    auto serializer = HCHTTPRequestSerializer::serializer();
    auto build = [&] { return *serializer->requestWithMethod("GET", "http://h/", Value()); };
    EXPECT_EQ(std::pair(build().timeoutInterval(), build().HTTPShouldHandleCookies()), std::pair(kDefaultTimeoutInterval, true));
    serializer->setTimeoutInterval(0);  // the value it already had: it applies from now on
    EXPECT_EQ(build().timeoutInterval(), 0);
    serializer->setTimeoutInterval(4);
    const URLRequest first = build();
    serializer->setTimeoutInterval(30);
    EXPECT_EQ(std::pair(first.timeoutInterval(), build().timeoutInterval()), std::pair(4.0, 30.0));
    serializer->setHTTPShouldHandleCookies(false);
    serializer->setAllowsCellularAccess(false);
    serializer->setHTTPShouldUsePipelining(true);
    serializer->setCachePolicy(URLRequestCachePolicy::ReloadIgnoringLocalCacheData);
    serializer->setNetworkServiceType(3);
    const URLRequest after = build();
    EXPECT_EQ(std::tuple(after.HTTPShouldHandleCookies(), after.allowsCellularAccess(), after.HTTPShouldUsePipelining(),
                         after.cachePolicy(), after.networkServiceType()),
              std::tuple(false, false, true, URLRequestCachePolicy::ReloadIgnoringLocalCacheData, 3));
}

TEST(RequestSerializer, CustomQueryBlock) {
    FixedDevice device;
    auto serializer = HCHTTPRequestSerializer::serializer();
    const Value params = Value::dictionary({{"a", 1}});
    serializer->setQueryStringSerializationWithBlock([&](const URLRequest& request, const Value&, Ref<Error>* error) {
        if (request.HTTPMethod() == "PUT") *error = Error::make("Custom", 7);
        if (request.HTTPMethod() == "PUT" || request.HTTPMethod() == "PATCH") return std::optional<std::string>();
        return std::optional<std::string>("q=" + request.HTTPMethod());
    });
    EXPECT_EQ(urlOf(serializer->requestWithMethod("GET", "http://h/", params)), "http://h/?q=GET");
    EXPECT_EQ(test::text(*serializer->requestWithMethod("POST", "http://h/", params)->HTTPBody()), "q=POST");
    Ref<Error> error;
    EXPECT_FALSE(serializer->requestWithMethod("PUT", "http://h/", params, &error));
    EXPECT_EQ(error ? error->code() : 0, 7);
    auto patch = serializer->requestWithMethod("PATCH", "http://h/", params);  // no text, no error: nothing added
    EXPECT_TRUE(patch && !patch->HTTPBody() && !patch->valueForHTTPHeaderField("Content-Type"));
}

// Settings written on one thread while another builds requests (run under TSan as well).
TEST(RequestSerializer, SettingsChangeWhileRequestsAreBuiltOnOtherThreads) {
    FixedDevice device;
    auto serializer = HCHTTPRequestSerializer::serializer();
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; !stop.load(); ++i) {
            serializer->setTimeoutInterval(i % 2 ? 4 : 30);
            serializer->setValue(i % 2 ? "a" : "b", "X-Turn");
        }
    });
    for (int i = 0; i < 2000; ++i) {
        const double t = serializer->requestWithMethod("POST", "http://h/", Value::dictionary({{"i", i}}))->timeoutInterval();
        EXPECT_TRUE(t == kDefaultTimeoutInterval || t == 4 || t == 30) << t;
    }
    stop = true;
    writer.join();
}

// Never says it has bytes, and gives at most 7 per read, as a pipe may.
class ReluctantStream : public InputStream {
public:
    void open() override { setStatus(StreamStatus::Open); }
    void close() override {}
    bool hasBytesAvailable() const override { return false; }
    long read(std::uint8_t* buffer, std::size_t length) override {
        const std::size_t n = std::min({length, 3000 - given_, std::size_t{7}});
        std::memset(buffer, 'r', n);
        given_ += n;
        return static_cast<long>(n);
    }

private:
    std::size_t given_ = 0;
};

TEST(RequestSerializer, WritesBodiesToFilesWholeOrReportsTheError) {
    FixedDevice device;
    test::TempDir dir;
    auto serializer = HCHTTPRequestSerializer::serializer();
    auto write = [&](const URLRequest& request, const std::string& path) {
        bool done = false;
        Ref<Error> result;
        EXPECT_FALSE(serializer->requestWithMultipartFormRequest(request, URL::fileURLWithPath(path), [&](const Ref<Error>& error) {
            EXPECT_TRUE(Thread::isMainThread());
            std::tie(result, done) = std::pair(error, true);
        }).HTTPBodyStream());
        EXPECT_TRUE(runMainUntil([&] { return done; }, 10));
        std::ostringstream contents;
        if (path != "/dev/full") contents << std::ifstream(path, std::ios::binary).rdbuf();  // that one reads forever
        return std::pair(result ? result->code() : 0, contents.str());
    };
    std::ofstream(dir.file("part.txt")) << std::string(5000, 'z');
    auto multipart = [&] {
        return *serializer->multipartFormRequestWithMethod("POST", "http://h/", Value::dictionary({{"a", "1"}}), [&](HCMultipartFormData& form) {
            form.appendPartWithFileURL(URL::fileURLWithPath(dir.file("part.txt")), "f", nullptr);
        });
    };
    const URLRequest request = multipart();
    EXPECT_EQ(write(request, dir.file("body")), std::pair(std::int64_t{0}, test::readAll(*request.HTTPBodyStream()->copy())));
    std::ofstream(dir.file("old")) << "old contents";
    EXPECT_EQ(write(URLRequest(URL::URLWithString("http://h/")), dir.file("old")), std::pair(std::int64_t{0}, std::string()));
    URLRequest reluctant(URL::URLWithString("http://h/"));
    reluctant.setHTTPBodyStream(makeRef<ReluctantStream>());
    EXPECT_EQ(write(reluctant, dir.file("r")), std::pair(std::int64_t{0}, std::string(3000, 'r')));
    if (std::ifstream("/dev/full")) {
        EXPECT_EQ(write(multipart(), "/dev/full").first, ENOSPC);  // the output fails
    }
    const URLRequest orphan = multipart();
    std::filesystem::remove(dir.file("part.txt"));  // the input fails
    EXPECT_EQ(write(orphan, dir.file("out")).first, ENOENT);
}

}  // namespace
}  // namespace lv
