// The HTTP request serializer: default headers, URL and form encoding, request properties, copies,
// the guarded settings, and multipart bodies written to a file.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "http/request_serializer.h"
#include "http_test_support.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/thread.h"
#include "platform/dispatch/run_loop.h"

namespace lv {
namespace {

using test::FixedDevice;

std::string urlOf(const std::optional<URLRequest>& request) {
    return request && request->URL() ? request->URL()->absoluteString() : std::string("(none)");
}

TEST(RequestSerializer, AcceptLanguageListsAtMostSixLanguagesWithFallingQ) {
    struct Case {
        std::vector<std::string> languages;
        const char* expected;
    };
    const Case cases[] = {
        {{}, ""},
        {{"en"}, "en;q=1"},
        {{"zh-Hans", "en", "ko"}, "zh-Hans;q=1, en;q=0.9, ko;q=0.8"},
        {{"a", "b", "c", "d", "e", "f", "g"}, "a;q=1, b;q=0.9, c;q=0.8, d;q=0.7, e;q=0.6, f;q=0.5"},
    };
    for (const auto& c : cases) {
        FixedDevice device({{"CFBundleExecutable", "App"}}, c.languages);
        EXPECT_EQ(HCHTTPRequestSerializer::serializer()->valueForHTTPHeaderField("Accept-Language"), c.expected);
    }
}

TEST(RequestSerializer, UserAgentNamesAppDeviceAndScaleInASCII) {
    struct Case {
        Dictionary info;
        const char* expected;
    };
    const Case cases[] = {
        {{{"CFBundleExecutable", "Lunavexa"}, {"CFBundleIdentifier", "com.x"}, {"CFBundleShortVersionString", "1.2"},
          {"CFBundleVersion", "120"}},
         "Lunavexa/1.2 (iPhone; iOS 7.1; Scale/2.00)"},
        {{{"CFBundleIdentifier", "com.x"}, {"CFBundleVersion", "120"}}, "com.x/120 (iPhone; iOS 7.1; Scale/2.00)"},
        {{{"CFBundleExecutable", "Café"}, {"CFBundleShortVersionString", "2"}}, "Cafe/2 (iPhone; iOS 7.1; Scale/2.00)"},
        {{{"CFBundleExecutable", "韩流"}, {"CFBundleShortVersionString", "2"}},
         "han liu/2 (iPhone; iOS 7.1; Scale/2.00)"},
    };
    for (const auto& c : cases) {
        FixedDevice device(c.info);
        EXPECT_EQ(HCHTTPRequestSerializer::serializer()->valueForHTTPHeaderField("User-Agent"), c.expected);
    }
}

TEST(RequestSerializer, URIMethodsCarryParametersInTheURL) {
    FixedDevice device;
    auto serializer = HCHTTPRequestSerializer::serializer();
    const Value params = Value::dictionary({{"b", 2}, {"a", "x y"}});
    struct Case {
        const char* method;
        const char* url;
        Value parameters;
        const char* expected;
    };
    const Case cases[] = {
        {"GET", "http://h/api", params, "http://h/api?a=x%20y&b=2"},
        {"GET", "http://h/api?v=1", params, "http://h/api?v=1&a=x%20y&b=2"},
        {"GET", "http://h/api", Value(), "http://h/api"},
        {"get", "http://h/api", params, "http://h/api?a=x%20y&b=2"},
        {"HEAD", "http://h/api", params, "http://h/api?a=x%20y&b=2"},
        {"DELETE", "http://h/api", params, "http://h/api?a=x%20y&b=2"},
        // The query goes before the fragment, where the server sees it.
        {"GET", "http://h/api#top", params, "http://h/api?a=x%20y&b=2#top"},
        {"GET", "http://h/api?v=1#top", params, "http://h/api?v=1&a=x%20y&b=2#top"},
    };
    for (const auto& c : cases) {
        const auto request = serializer->requestWithMethod(c.method, c.url, c.parameters);
        ASSERT_TRUE(request) << c.method << " " << c.url;
        EXPECT_EQ(urlOf(request), c.expected) << c.method << " " << c.url;
        EXPECT_EQ(request->HTTPMethod(), c.method);
        EXPECT_FALSE(request->HTTPBody());
        EXPECT_FALSE(request->valueForHTTPHeaderField("Content-Type"));
    }
}

TEST(RequestSerializer, OtherMethodsSendAFormBody) {
    FixedDevice device;
    auto serializer = HCHTTPRequestSerializer::serializer();
    auto post = serializer->requestWithMethod("POST", "http://h/api", Value::dictionary({{"time", ""}, {"cat", 3}, {"action", "newsList"}}));
    ASSERT_TRUE(post);
    EXPECT_EQ(urlOf(post), "http://h/api");
    EXPECT_EQ(test::text(post->HTTPBody().value_or(Bytes())), "action=newsList&cat=3&time=");
    EXPECT_EQ(post->valueForHTTPHeaderField("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(post->valueForHTTPHeaderField("Accept-Language"), "zh-Hans;q=1, en;q=0.9");

    auto empty = serializer->requestWithMethod("POST", "http://h/api", Value());
    EXPECT_FALSE(empty->HTTPBody());
    EXPECT_FALSE(empty->valueForHTTPHeaderField("Content-Type"));

    // The caller's own fields win over the defaults, in any case.
    URLRequest own(URL::URLWithString("http://h/api"));
    own.setHTTPMethod("PUT");
    own.setValue("text/plain", "content-type");
    own.setValue("Mine/1", "user-agent");
    auto put = serializer->requestBySerializingRequest(own, Value::dictionary({{"é", "é"}}), nullptr);
    EXPECT_EQ(put->valueForHTTPHeaderField("Content-Type"), "text/plain");
    EXPECT_EQ(put->valueForHTTPHeaderField("User-Agent"), "Mine/1");
    EXPECT_EQ(test::text(*put->HTTPBody()), "%C3%A9=%C3%A9");

    serializer->setStringEncoding(StringEncoding::ISOLatin1);
    auto latin = serializer->requestWithMethod("POST", "http://h/api", Value::dictionary({{"k", "é"}}));
    EXPECT_EQ(test::text(*latin->HTTPBody()), "k=%E9");
}

TEST(RequestSerializer, DefaultHeadersAndAuthorization) {
    FixedDevice device;
    auto serializer = HCHTTPRequestSerializer::serializer();
    serializer->setValue("v", "X-Custom");
    EXPECT_EQ(serializer->valueForHTTPHeaderField("X-Custom"), "v");
    EXPECT_FALSE(serializer->valueForHTTPHeaderField("x-custom"));  // exact names

    serializer->setAuthorizationHeaderFieldWithUsername("Aladdin", "open sesame");
    EXPECT_EQ(serializer->valueForHTTPHeaderField("Authorization"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
    serializer->setAuthorizationHeaderFieldWithUsername("user", "");
    EXPECT_EQ(serializer->valueForHTTPHeaderField("Authorization"), "Basic dXNlcjo=");
    serializer->setAuthorizationHeaderFieldWithToken("abc");
    EXPECT_EQ(serializer->valueForHTTPHeaderField("Authorization"), "Token token=\"abc\"");
    auto request = serializer->requestWithMethod("GET", "http://h/", Value());
    EXPECT_EQ(request->valueForHTTPHeaderField("Authorization"), "Token token=\"abc\"");
    EXPECT_EQ(request->valueForHTTPHeaderField("X-Custom"), "v");

    serializer->clearAuthorizationHeader();
    EXPECT_FALSE(serializer->valueForHTTPHeaderField("Authorization"));
    EXPECT_EQ(serializer->HTTPRequestHeaders().keys(),
              (std::vector<std::string>{"Accept-Language", "User-Agent", "X-Custom"}));
    serializer->setValue(std::nullopt, "X-Custom");
    EXPECT_FALSE(serializer->HTTPRequestHeaders().contains("X-Custom"));
}

TEST(RequestSerializer, RequestPropertiesApplyOnlyOnceSet) {
    FixedDevice device;
    auto serializer = HCHTTPRequestSerializer::serializer();
    auto build = [&] { return *serializer->requestWithMethod("GET", "http://h/", Value()); };

    const URLRequest before = build();
    EXPECT_EQ(before.timeoutInterval(), kDefaultTimeoutInterval);
    EXPECT_TRUE(before.HTTPShouldHandleCookies());
    EXPECT_TRUE(before.allowsCellularAccess());

    // Setting the value the property already holds still makes it apply.
    serializer->setTimeoutInterval(0);
    EXPECT_EQ(build().timeoutInterval(), 0);
    serializer->setTimeoutInterval(4);
    const URLRequest first = build();
    serializer->setTimeoutInterval(30);
    EXPECT_EQ(first.timeoutInterval(), 4);
    EXPECT_EQ(build().timeoutInterval(), 30);

    serializer->setHTTPShouldHandleCookies(false);
    serializer->setAllowsCellularAccess(false);
    serializer->setHTTPShouldUsePipelining(true);
    serializer->setCachePolicy(URLRequestCachePolicy::ReloadIgnoringLocalCacheData);
    serializer->setNetworkServiceType(3);
    const URLRequest after = build();
    EXPECT_FALSE(after.HTTPShouldHandleCookies());
    EXPECT_FALSE(after.allowsCellularAccess());
    EXPECT_TRUE(after.HTTPShouldUsePipelining());
    EXPECT_EQ(after.cachePolicy(), URLRequestCachePolicy::ReloadIgnoringLocalCacheData);
    EXPECT_EQ(after.networkServiceType(), 3);
}

TEST(RequestSerializer, CopyKeepsHeadersStyleAndBlockOnly) {
    FixedDevice device;
    auto serializer = HCHTTPRequestSerializer::serializer();
    serializer->setValue("v", "X-Custom");
    serializer->setTimeoutInterval(4);
    serializer->setStringEncoding(StringEncoding::ISOLatin1);
    serializer->setHTTPMethodsEncodingParametersInURI({"GET"});
    serializer->setQueryStringSerializationWithBlock(
        [](const URLRequest&, const Value&, Ref<Error>*) { return std::optional<std::string>("custom"); });

    auto copy = serializer->copy();
    EXPECT_EQ(copy->valueForHTTPHeaderField("X-Custom"), "v");
    EXPECT_EQ(copy->stringEncoding(), StringEncoding::UTF8);
    EXPECT_EQ(copy->HTTPMethodsEncodingParametersInURI(), (std::set<std::string>{"DELETE", "GET", "HEAD"}));
    auto request = copy->requestWithMethod("DELETE", "http://h/", Value::dictionary({{"a", 1}}));
    EXPECT_EQ(urlOf(request), "http://h/?custom");
    EXPECT_EQ(request->timeoutInterval(), kDefaultTimeoutInterval);
}

TEST(RequestSerializer, CustomQueryBlockAndStyles) {
    FixedDevice device;
    auto serializer = HCHTTPRequestSerializer::serializer();
    const Value params = Value::dictionary({{"a", 1}});
    const auto failure = Error::make("Custom", 7);
    serializer->setQueryStringSerializationWithBlock([&](const URLRequest& request, const Value& parameters, Ref<Error>* error) {
        EXPECT_EQ(parameters, params);
        if (request.HTTPMethod() == "PUT") {
            *error = failure;
            return std::optional<std::string>();
        }
        if (request.HTTPMethod() == "PATCH") return std::optional<std::string>();
        return std::optional<std::string>("q=" + request.HTTPMethod());
    });
    EXPECT_EQ(urlOf(serializer->requestWithMethod("GET", "http://h/", params)), "http://h/?q=GET");
    EXPECT_EQ(test::text(*serializer->requestWithMethod("POST", "http://h/", params)->HTTPBody()), "q=POST");

    Ref<Error> error;
    EXPECT_FALSE(serializer->requestWithMethod("PUT", "http://h/", params, &error));
    EXPECT_EQ(error, failure);
    EXPECT_FALSE(serializer->requestWithMethod("PUT", "http://h/", params));

    // No text and no error: nothing is added.
    auto patch = serializer->requestWithMethod("PATCH", "http://h/", params);
    ASSERT_TRUE(patch);
    EXPECT_FALSE(patch->HTTPBody());
    EXPECT_FALSE(patch->valueForHTTPHeaderField("Content-Type"));

    serializer->setQueryStringSerializationWithStyle(HCHTTPRequestQueryStringSerializationStyle::Default);
    EXPECT_EQ(urlOf(serializer->requestWithMethod("GET", "http://h/", params)), "http://h/?a=1");
    serializer->setQueryStringSerializationWithStyle(static_cast<HCHTTPRequestQueryStringSerializationStyle>(1));
    EXPECT_EQ(urlOf(serializer->requestWithMethod("GET", "http://h/", params)), "http://h/");
}

// Settings written from one thread while another builds requests: every request carries the default
// or one of the values set, never anything torn (the lock makes this a defined program).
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
        auto request = serializer->requestWithMethod("POST", "http://h/", Value::dictionary({{"i", i}}));
        const double t = request->timeoutInterval();
        EXPECT_TRUE(t == kDefaultTimeoutInterval || t == 4 || t == 30) << t;
    }
    stop = true;
    writer.join();
    EXPECT_EQ(serializer->requestWithMethod("GET", "http://h/", Value())->timeoutInterval(),
              serializer->timeoutInterval());
}

std::string fileContents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A stream that never says it has bytes before it is read, as a pipe may not.
class ReluctantStream : public InputStream {
public:
    explicit ReluctantStream(std::string data) : data_(std::move(data)) {}
    void open() override { setStatus(StreamStatus::Open); }
    void close() override { setStatus(StreamStatus::Closed); }
    bool hasBytesAvailable() const override { return false; }
    long read(std::uint8_t* buffer, std::size_t length) override {
        const std::size_t n = std::min({length, data_.size() - offset_, std::size_t{7}});
        std::memcpy(buffer, data_.data() + offset_, n);
        offset_ += n;
        return static_cast<long>(n);
    }

private:
    std::string data_;
    std::size_t offset_ = 0;
};

struct WriteResult {
    bool done = false;
    Ref<Error> error;
};

WriteResult writeBodyToFile(const HCHTTPRequestSerializer& serializer, const URLRequest& request, const std::string& path,
                            URLRequest* returned = nullptr) {
    WriteResult result;
    URLRequest copy = serializer.requestWithMultipartFormRequest(request, URL::fileURLWithPath(path),
                                                                 [&](const Ref<Error>& error) {
                                                                     EXPECT_TRUE(Thread::isMainThread());
                                                                     result.error = error;
                                                                     result.done = true;
                                                                 });
    if (returned) *returned = copy;
    EXPECT_TRUE(runMainUntil([&] { return result.done; }, 10));
    return result;
}

TEST(RequestSerializer, WritesMultipartBodyToFileWhole) {
    FixedDevice device;
    test::TempDir dir;
    auto serializer = HCHTTPRequestSerializer::serializer();
    const std::string big(5000, 'z');
    auto request = serializer->multipartFormRequestWithMethod("POST", "http://h/", Value::dictionary({{"a", "1"}}),
                                                              [&](HCMultipartFormData& form) {
                                                                  form.appendPartWithFormData(test::bytes(big), "big");
                                                              });
    const std::string expected = test::readAll(*request->HTTPBodyStream()->copy());
    URLRequest returned;
    const auto result = writeBodyToFile(*serializer, *request, dir.file("body"), &returned);
    EXPECT_FALSE(result.error);
    EXPECT_EQ(fileContents(dir.file("body")), expected);
    EXPECT_FALSE(returned.HTTPBodyStream());
    EXPECT_EQ(returned.valueForHTTPHeaderField("Content-Length"), std::to_string(expected.size()));

    // No body stream: an empty file (truncated), no error.
    std::ofstream(dir.file("old")) << "old contents";
    URLRequest plain(URL::URLWithString("http://h/"));
    EXPECT_FALSE(writeBodyToFile(*serializer, plain, dir.file("old")).error);
    EXPECT_EQ(fileContents(dir.file("old")), "");

    // A stream read to its end even when it never reports bytes available.
    URLRequest reluctant(URL::URLWithString("http://h/"));
    reluctant.setHTTPBodyStream(makeRef<ReluctantStream>(std::string(3000, 'r')));
    EXPECT_FALSE(writeBodyToFile(*serializer, reluctant, dir.file("r")).error);
    EXPECT_EQ(fileContents(dir.file("r")), std::string(3000, 'r'));
}

TEST(RequestSerializer, WritingBodyToFileReportsStreamErrors) {
    FixedDevice device;
    test::TempDir dir;
    auto serializer = HCHTTPRequestSerializer::serializer();
    std::ofstream(dir.file("part.txt")) << "part";
    auto makeRequest = [&] {
        return *serializer->multipartFormRequestWithMethod("POST", "http://h/", Value(), [&](HCMultipartFormData& form) {
            form.appendPartWithFileURL(URL::fileURLWithPath(dir.file("part.txt")), "f", nullptr);
        });
    };
    // The output cannot take the bytes: the device is full.
    if (std::ifstream("/dev/full")) {
        const auto full = writeBodyToFile(*serializer, makeRequest(), "/dev/full");
        ASSERT_TRUE(full.error);
        EXPECT_EQ(full.error->domain(), kPOSIXErrorDomain);
        EXPECT_EQ(full.error->code(), ENOSPC);
    }
    // The input fails: its part's file has gone.
    const URLRequest request = makeRequest();
    std::filesystem::remove(dir.file("part.txt"));
    const auto missing = writeBodyToFile(*serializer, request, dir.file("out"));
    ASSERT_TRUE(missing.error);
    EXPECT_EQ(missing.error->code(), ENOENT);
    // Into a folder that does not exist.
    URLRequest plain(URL::URLWithString("http://h/"));
    EXPECT_TRUE(writeBodyToFile(*serializer, plain, dir.file("no/such/file")).error);
}

}  // namespace
}  // namespace lv
