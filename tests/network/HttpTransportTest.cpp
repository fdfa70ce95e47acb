#include "network/HttpException.h"
#include "network/HttpTransport.h"
#include "network/TransportException.h"
#include "support/ServiceStandin.h"
#include "support/TestEnvironment.h"
#include "support/VirtualTime.h"

namespace {

using Kind = TransportException::Kind;

const QString kVersion = QStringLiteral("/api/client/v3/version");

class HttpTransportTest : public TestEnvironment {
protected:
    void SetUp() override {
        TestEnvironment::SetUp();
        ASSERT_TRUE(standin.isRunning());
        transport.addTrustedCertificates(standin.authority());
    }

    HttpResponse send(int instance, HttpRequest request, qint64 maxStepMs = 1000) {
        return runOnVirtualTime(clock, transport.send(QUrl(standin.url(instance)), std::move(request)), maxStepMs);
    }

    TransportException failureOf(int instance, HttpRequest request, qint64 maxStepMs = 1000) {
        try {
            send(instance, std::move(request), maxStepMs);
        } catch (const TransportException &e) {
            return e;
        }
        ADD_FAILURE() << "the request did not fail";
        return TransportException(Kind::unknown, {});
    }

    static HttpRequest get(const QString &path) { return HttpRequest{"GET", path, {}, std::nullopt, {}, std::nullopt}; }

    VirtualClock clock;
    VirtualClock::Scope scope{clock};
    ServiceStandin standin{{"http", "https", "https-untrusted"}};
    HttpTransport transport;
};

TEST_F(HttpTransportTest, SendsJsonWithHeadersAndQueryOverTrustedTls) {
    HttpRequest request{"POST", QStringLiteral("/api/client/v4/nodes?vless=1"), {{"tag", "mac"}},
                        nlohmann::ordered_json{{"email", "a@b.c"}}, {{"Authorization", "Bearer t"}}, std::nullopt};
    try {
        send(1, request);
    } catch (const TransportException &) {
        // No such POST route: only what went out matters here.
    }
    const auto seen = standin.requests().back();
    EXPECT_EQ(seen["method"], "POST");
    EXPECT_EQ(seen["path"], "/api/client/v4/nodes");
    EXPECT_EQ(seen["query"], (nlohmann::ordered_json{{"tag", "mac"}, {"vless", "1"}}));
    EXPECT_EQ(seen["headers"]["Content-Type"], "application/json");
    EXPECT_EQ(seen["headers"]["Accept"], "application/json");
    EXPECT_EQ(seen["headers"]["Authorization"], "Bearer t");
    EXPECT_EQ(nlohmann::ordered_json::parse(seen["body"].get<std::string>()), (nlohmann::ordered_json{{"email", "a@b.c"}}));

    const HttpResponse response = send(1, get(kVersion));
    EXPECT_EQ(response.statusCode, 200);
    EXPECT_EQ(response.body["data"]["appversion"], "2.2.3");
}

TEST_F(HttpTransportTest, BodyThatIsNotJsonArrivesAsText) {
    standin.fault(0, kVersion, "notjson");
    const HttpResponse response = send(0, get(kVersion));
    ASSERT_TRUE(response.body.is_string());
    EXPECT_NE(response.body.get<std::string>().find("维护中"), std::string::npos);
}

TEST_F(HttpTransportTest, CertificateOfUnknownAuthorityIsRefusedBeforeAnyRequest) {
    const TransportException failure = failureOf(2, get(kVersion));
    EXPECT_EQ(failure.kind(), Kind::connectionError);
    EXPECT_TRUE(failure.isTlsError());
    EXPECT_EQ(HttpException::fromTransportException(failure).type(), HttpErrorType::connectionError);
    EXPECT_TRUE(standin.requests().empty());
}

TEST_F(HttpTransportTest, WithoutTheStandInAuthorityEvenItsTrustedInstanceIsRefused) {
    HttpTransport plain;
    try {
        runOnVirtualTime(clock, plain.send(QUrl(standin.url(1)), get(kVersion)));
        ADD_FAILURE() << "the request did not fail";
    } catch (const TransportException &e) {
        EXPECT_TRUE(e.isTlsError());
    }
}

// A server that trickles its answer keeps restarting the idle bound; the bound on the whole
// attempt ends it all the same, as one that never answers.
TEST_F(HttpTransportTest, AnAnswerThatTricklesInEndsAtTheAttemptsBound) {
    standin.trickle(0, kVersion, 100);
    try {
        runOnArrivals(clock, transport.send(QUrl(standin.url(0)), get(kVersion)), 500);
        ADD_FAILURE() << "the trickled answer was taken";
    } catch (const TransportException &e) {
        EXPECT_EQ(e.kind(), Kind::receiveTimeout);
        EXPECT_EQ(HttpException::fromTransportException(e).type(), HttpErrorType::timeout);
    }
    EXPECT_EQ(clock.monotonicMs(), HttpTimeouts{}.attemptMs);
    EXPECT_GT(standin.bodyBytesSent(), 11000 / 500 / 2);
}

// An answer longer than the client reads is refused as it passes the bound, not once it has all
// arrived; one just within the bound is read whole.
TEST_F(HttpTransportTest, AnAnswerLongerThanTheBoundIsRefusedAsItArrives) {
    constexpr qint64 kMiB = 1024 * 1024;
    standin.huge(0, kVersion, 7 * kMiB);
    EXPECT_EQ(send(0, get(kVersion)).body["data"]["appversion"], "2.2.3");
    const qint64 withinBound = standin.bodyBytesSent();
    EXPECT_EQ(withinBound, 7 * kMiB);

    standin.huge(0, kVersion, 64 * kMiB);
    const TransportException failure = failureOf(0, get(kVersion));
    EXPECT_EQ(failure.kind(), Kind::oversizedAnswer);
    const HttpException error = HttpException::fromTransportException(failure);
    EXPECT_EQ(error.type(), HttpErrorType::unknown);
    EXPECT_EQ(error.message(), QStringLiteral("服务器响应过长"));
}

// A length beyond the bound announced in the headers is refused there, before any of the body.
TEST_F(HttpTransportTest, AnAnswerAnnouncingMoreThanTheBoundIsRefusedAtItsHeaders) {
    standin.hugeLength(0, kVersion, HttpTransport::kMaxBodyBytes + 1);
    EXPECT_EQ(failureOf(0, get(kVersion)).kind(), Kind::oversizedAnswer);
    EXPECT_EQ(clock.monotonicMs(), 0);

    standin.hugeLength(0, kVersion, qint64(1) << 40);
    EXPECT_EQ(failureOf(0, get(kVersion)).kind(), Kind::oversizedAnswer);
}

struct FailureCase {
    const char *name;
    const char *fault;  // "down" on instance 0 stops it; others are stand-in faults on the path
    QString path;
    Kind kind;
    HttpErrorType type;
    QString message;
    std::optional<int> status;
    int instance = 0;
    qint64 maxStepMs = 1000;
};

class HttpTransportFailureTest : public HttpTransportTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(HttpTransportFailureTest, IsClassified) {
    const FailureCase &c = GetParam();
    if (QString::fromLatin1(c.fault) == QStringLiteral("down") && c.instance == 0)
        standin.down(c.instance);
    else if (*c.fault)
        standin.fault(c.instance, c.path, QString::fromLatin1(c.fault));

    const TransportException failure = failureOf(c.instance, get(c.path), c.maxStepMs);
    EXPECT_EQ(failure.kind(), c.kind);
    EXPECT_EQ(failure.statusCode(), c.status);
    const HttpException error = HttpException::fromTransportException(failure);
    EXPECT_EQ(error.type(), c.type);
    EXPECT_EQ(error.message(), c.message);
    EXPECT_EQ(error.statusCode(), c.status);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, HttpTransportFailureTest,
    ::testing::Values(
        FailureCase{"Refused", "down", kVersion, Kind::connectionError, HttpErrorType::connectionError,
                    QStringLiteral("连接服务器失败"), std::nullopt},
        FailureCase{"DroppedMidAnswer", "down", kVersion, Kind::connectionError, HttpErrorType::connectionError,
                    QStringLiteral("连接服务器失败"), std::nullopt, 1},
        // Over TLS the wait for the answer has its own bound once the handshake is done; virtual
        // time may jump over that bound but not over the connect bound.
        FailureCase{"SlowOverTls", "slow", kVersion, Kind::receiveTimeout, HttpErrorType::timeout,
                    QStringLiteral("请求超时"), std::nullopt, 1, 3000},
        FailureCase{"SlowOverPlainHttp", "slow", kVersion, Kind::connectTimeout, HttpErrorType::timeout,
                    QStringLiteral("请求超时"), std::nullopt, 0, 5000},
        FailureCase{"ServerError", "status500", kVersion, Kind::badResponse, HttpErrorType::serverError,
                    QStringLiteral("服务器错误"), 500},
        FailureCase{"Expired", "status401", kVersion, Kind::badResponse, HttpErrorType::unauthorized,
                    QStringLiteral("认证失败，请重新登录"), 401},
        FailureCase{"UnknownPath", "", QStringLiteral("/api/client/v9/none"), Kind::badResponse,
                    HttpErrorType::notFound, QStringLiteral("请求的资源不存在"), 404},
        FailureCase{"NoToken", "", QStringLiteral("/api/client/v4/userinfo"), Kind::badResponse,
                    HttpErrorType::unauthorized, QStringLiteral("认证失败，请重新登录"), 401}),
    [](const auto &info) { return std::string(info.param.name); });

struct StatusCase {
    int status;
    HttpErrorType type;
    QString message;
};

class StatusClassificationTest : public ::testing::TestWithParam<StatusCase> {};

TEST_P(StatusClassificationTest, MapsStatusToType) {
    TransportException failure(Kind::badResponse, QStringLiteral("server replied: Teapot"));
    failure.withResponse(GetParam().status, {}, {});
    const HttpException error = HttpException::fromTransportException(failure);
    EXPECT_EQ(error.type(), GetParam().type);
    EXPECT_EQ(error.message(), GetParam().message);
    EXPECT_EQ(error.statusCode(), GetParam().status);
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, StatusClassificationTest,
    ::testing::Values(StatusCase{400, HttpErrorType::badRequest, QStringLiteral("请求参数错误")},
                      StatusCase{403, HttpErrorType::forbidden, QStringLiteral("无权访问此资源")},
                      StatusCase{503, HttpErrorType::serverError, QStringLiteral("服务器错误")},
                      StatusCase{418, HttpErrorType::unknown, QStringLiteral("server replied: Teapot")}));

TEST(HttpExceptionTest, FailuresWithoutAnAnswerAreClassifiedByTheirCause) {
    EXPECT_EQ(HttpException::fromTransportException(TransportException(Kind::cancel, "x")).type(),
              HttpErrorType::cancelled);
    EXPECT_EQ(HttpException::fromTransportException(
                  std::move(TransportException(Kind::unknown, "x").withSocketError()))
                  .type(),
              HttpErrorType::noInternetConnection);
    const HttpException unknown = HttpException::fromTransportException(TransportException(Kind::unknown, ""));
    EXPECT_EQ(unknown.type(), HttpErrorType::unknown);
    EXPECT_EQ(unknown.message(), QStringLiteral("未知错误"));
    EXPECT_STREQ(HttpException::fromApiResponseError(QStringLiteral("余额不足")).what(), "余额不足");
}

} // namespace
