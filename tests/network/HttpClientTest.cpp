#include "foundation/AppLogger.h"
#include "foundation/OutsideText.h"
#include "network/ErrorHandlerService.h"
#include "network/HttpClient.h"
#include "network/HttpException.h"
#include "network/TransportException.h"
#include "settings/SharedPreferencesUtil.h"
#include "support/EventWait.h"
#include "support/LogInspection.h"
#include "support/RecordingErrorDialog.h"
#include "support/ServiceStandin.h"
#include "support/TestEnvironment.h"
#include "support/VirtualTime.h"

#include <QDir>
#include <QTest>

#include <qcoro/qcorotask.h>

namespace {

using Json = nlohmann::ordered_json;
using Kind = TransportException::Kind;

const QString kVersion = QStringLiteral("/api/client/v3/version");
const QString kConfig = QStringLiteral("/api/client/v3/getconfig");
const QString kUserInfo = QStringLiteral("/api/client/v4/userinfo");
const QString kLogin = QStringLiteral("/api/client/v3/login");

// Drives HttpClient against stand-in instances that play the eight built-in servers.
class HttpClientTest : public TestEnvironment {
protected:
    explicit HttpClientTest(QStringList kinds = ServiceStandin::builtInKinds()) : standin(std::move(kinds)) {}

    void SetUp() override {
        TestEnvironment::SetUp();
        ASSERT_TRUE(standin.isRunning());
        AppLogger::getInstance().setMinLogLevel(LogLevel::debug);
        errors.resetForTests();
        errors.setDialogPresenter(&dialog);
        client.resetForTests(standin.urls(), {}, standin.authority());
    }
    void TearDown() override {
        client.resetForTests({});
        errors.resetForTests();
        TestEnvironment::TearDown();
    }

    Json get(const QString &path, qint64 maxStepMs = 1000) {
        return runOnVirtualTime(clock, client.get(path), maxStepMs);
    }
    Json post(const QString &path, std::optional<Json> body) {
        return runOnVirtualTime(clock, client.post(path, std::move(body)));
    }
    template<typename E>
    E failureOf(QCoro::Task<Json> task, qint64 maxStepMs = 1000) {
        try {
            runOnVirtualTime(clock, std::move(task), maxStepMs);
        } catch (const E &e) {
            return e;
        }
        throw std::runtime_error("the request did not fail as expected");
    }

    void setPref(const QString &key, const QString &value) { waitForTask(prefs.setString(key, value)); }
    std::optional<QString> pref(const QString &key) { return waitForTask(prefs.getString(key)); }
    std::optional<std::int64_t> savedIndex() {
        VirtualClock::drainEvents();
        return waitForTask(prefs.getInt(SharedPreferencesUtil::kCurrentApiUrlIndex));
    }

    static int logged(const QString &message, std::optional<LogLevel> level = std::nullopt) {
        return countLogged(LogType::http, message, level);
    }
    int pauses() const { return static_cast<int>(std::count(clock.requestedWaits().begin(), clock.requestedWaits().end(), 1000)); }
    // Which instance served each request to a path, in order.
    std::vector<int> instancesAsked(const QString &path) {
        std::vector<int> seen;
        for (const auto &request : standin.requestsTo(path))
            seen.push_back(request["instance"].get<int>());
        return seen;
    }

    VirtualClock clock;
    VirtualClock::Scope scope{clock};
    ServiceStandin standin;
    RecordingErrorDialog dialog;
    HttpClient &client = HttpClient::instance();
    SharedPreferencesUtil &prefs = SharedPreferencesUtil::instance();
    ErrorHandlerService &errors = ErrorHandlerService::instance();
};

// --- initialisation -------------------------------------------------------------------------

struct SavedIndexCase {
    const char *name;
    std::optional<int> saved;
    int expected;
    const char *line;
};

class HttpClientInitTest : public HttpClientTest, public ::testing::WithParamInterface<SavedIndexCase> {};

TEST_P(HttpClientInitTest, StartsOnTheSavedServerWhenItIsInRange) {
    const auto &c = GetParam();
    if (c.saved)
        waitForTask(prefs.setInt(SharedPreferencesUtil::kCurrentApiUrlIndex, *c.saved));
    waitForTask(client.init());

    EXPECT_EQ(client.currentUrlIndex(), c.expected);
    EXPECT_EQ(logged(QString::fromUtf8(c.line) + standin.url(c.expected), LogLevel::info), 1);
    get(kVersion);
    EXPECT_EQ(instancesAsked(kVersion), std::vector<int>{c.expected});
}

INSTANTIATE_TEST_SUITE_P(Indexes, HttpClientInitTest,
                         ::testing::Values(SavedIndexCase{"Saved5", 5, 5, "使用保存的 API 服务器: "},
                                           SavedIndexCase{"Saved9", 9, 0, "使用默认 API 服务器: "},
                                           SavedIndexCase{"SavedMinus1", -1, 0, "使用默认 API 服务器: "},
                                           SavedIndexCase{"NoneSaved", std::nullopt, 0, "使用默认 API 服务器: "}),
                         [](const auto &info) { return std::string(info.param.name); });

// --- the envelope -----------------------------------------------------------------------------

struct EnvelopeCase {
    const char *name;
    QString body;
    std::optional<QString> refusal;  // the HttpException message when the body is refused
    QString warning = {};
};

// A refusal, or a "ret" the client does not know, longer than a dialog shows: the message and
// the log line get the first part and an ellipsis.
const QString kLongWords = QStringLiteral("账户已被禁用").repeated(1000);
const QString kLongWordsShown = kLongWords.left(OutsideText::kShownChars) + QChar(0x2026);

class EnvelopeTest : public HttpClientTest, public ::testing::WithParamInterface<EnvelopeCase> {};

TEST_P(EnvelopeTest, RetDecidesBetweenBodyAndRefusal) {
    const auto &c = GetParam();
    standin.script(0, kConfig, 200, c.body);
    if (c.refusal) {
        const auto error = failureOf<HttpException>(client.get(kConfig));
        EXPECT_EQ(error.type(), HttpErrorType::apiResponseError);
        EXPECT_EQ(error.message(), *c.refusal);
        EXPECT_FALSE(error.statusCode());
        EXPECT_EQ(logged(QStringLiteral("API 业务错误: ") + *c.refusal, LogLevel::error), 1);
    } else {
        EXPECT_EQ(get(kConfig), Json::parse(c.body.toStdString()));
    }
    if (!c.warning.isEmpty()) {
        EXPECT_EQ(logged(c.warning, LogLevel::warning), 1);
    }
    // A refusal by the service is final: no retry, no switch, no dialog.
    EXPECT_EQ(instancesAsked(kConfig), std::vector<int>{0});
    VirtualClock::drainEvents();
    EXPECT_TRUE(dialog.calls.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, EnvelopeTest,
    ::testing::Values(EnvelopeCase{"Success", R"({"ret":1,"msg":"ok","data":{"tag":3}})", std::nullopt},
                      EnvelopeCase{"RefusedWithMessage", R"({"ret":0,"msg":"账户已被禁用"})", QStringLiteral("账户已被禁用")},
                      EnvelopeCase{"RefusedWithoutMessage", R"({"ret":0})", QStringLiteral("请求失败")},
                      EnvelopeCase{"RefusedWithNullMessage", R"({"ret":0,"msg":null})", QStringLiteral("请求失败")},
                      EnvelopeCase{"RefusedAtLength", QStringLiteral(R"({"ret":0,"msg":"%1"})").arg(kLongWords),
                                   kLongWordsShown},
                      EnvelopeCase{"OtherRet", R"({"ret":2,"data":{}})", std::nullopt, QStringLiteral("未预期的ret值: 2")},
                      EnvelopeCase{"OtherRetAtLength", QStringLiteral(R"({"ret":"%1","data":{}})").arg(kLongWords),
                                   std::nullopt,
                                   QStringLiteral("未预期的ret值: ") +
                                       (QLatin1Char('"') + kLongWords).left(OutsideText::kShownChars) + QChar(0x2026)},
                      EnvelopeCase{"NoRet", R"({"data":{"a":1}})", std::nullopt},
                      EnvelopeCase{"List", R"([{"ret":0}])", std::nullopt}),
    [](const auto &info) { return std::string(info.param.name); });

// The network layer's own texts quote the server (Qt writes a reason phrase into its error
// text): they are cut as they enter, like the service's words.
TEST(TransportText, TheNetworkLayersTextsAreCutAsTheyEnter) {
    const QString server = QStringLiteral("server replied: ") + kLongWords;
    TransportException failure(TransportException::Kind::badResponse, server, server);
    failure.withResponse(418, kLongWords, {});
    EXPECT_EQ(failure.message(), server.left(OutsideText::kShownChars) + QChar(0x2026));
    EXPECT_EQ(failure.underlyingError(), failure.message());
    EXPECT_EQ(failure.statusMessage(), kLongWordsShown);
    EXPECT_EQ(QString::fromUtf8(failure.what()), failure.message());
}

TEST_F(HttpClientTest, BodyThatIsNotJsonIsPassedOnAsText) {
    standin.fault(0, kConfig, QStringLiteral("notjson"));
    const Json body = get(kConfig);
    ASSERT_TRUE(body.is_string());
}

// Answers a real service never sends, each refused unread like a body that is not JSON.
std::string nestedAnswer(std::size_t depth) {
    return R"({"ret":1,"data":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
}
std::string answerWithKeys(std::size_t keys) {
    std::string text = R"({"ret":1,"data":{)";
    for (std::size_t i = 0; i < keys; ++i)
        text += (i ? ",\"" : "\"") + std::to_string(i) + "\":0";
    return text + "}}";
}

const char *const kBoundsCaseNames[] = {"FarTooDeep", "OneLevelTooDeep", "ObjectOf100000Keys", "TextAfterNul"};

class HttpClientBoundsTest : public HttpClientTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(HttpClientBoundsTest, AnswerBeyondTheBoundsIsPassedOnAsText) {
    standin.script(0, kConfig, 200, QString::fromStdString(GetParam()));
    const Json body = get(kConfig);
    ASSERT_TRUE(body.is_string());
    EXPECT_EQ(body.get_ref<const std::string &>().size(), GetParam().size());
    EXPECT_EQ(instancesAsked(kConfig), std::vector<int>{0});
}

INSTANTIATE_TEST_SUITE_P(Answers, HttpClientBoundsTest,
                         // 40 KB nested 20 000 deep overflowed the stack; 1 MB holding one object of
                         // 100 000 keys took seconds to decode; a NUL byte ended the text early.
                         ::testing::Values(nestedAnswer(20000), nestedAnswer(128), answerWithKeys(100000),
                                           std::string(R"({"ret":1,"data":{}})") + '\0' + "}"),
                         [](const auto &info) { return std::string(kBoundsCaseNames[info.index]); });

TEST_F(HttpClientTest, AnswerWithinTheBoundsIsDecoded) {
    standin.script(0, kConfig, 200, QString::fromStdString(nestedAnswer(127)));
    EXPECT_TRUE(get(kConfig)["data"].is_array());
}

TEST_F(HttpClientTest, StatusOutsideSuccessIsRefusedByTheEnvelopeCheck) {
    try {
        HttpClient::handleResponse(HttpResponse{302, QStringLiteral("Found"), Json::object()});
        FAIL() << "accepted";
    } catch (const HttpException &e) {
        EXPECT_EQ(e.message(), QStringLiteral("HTTP错误: 302 Found"));
        EXPECT_EQ(e.type(), HttpErrorType::unknown);
        EXPECT_EQ(e.statusCode(), 302);
    }
}

struct FinalStatusCase {
    int status;
    const char *message;
};

class FinalStatusTest : public HttpClientTest, public ::testing::WithParamInterface<FinalStatusCase> {};

TEST_P(FinalStatusTest, ReachesTheCallerAtOnce) {
    standin.script(0, kConfig, GetParam().status, QStringLiteral(R"({"ret":0,"msg":"x"})"));
    const auto failure = failureOf<TransportException>(client.get(kConfig));
    EXPECT_EQ(failure.statusCode(), GetParam().status);
    EXPECT_EQ(logged(QStringLiteral("请求错误: ") + QString::fromUtf8(GetParam().message), LogLevel::error), 1);
    EXPECT_EQ(instancesAsked(kConfig), std::vector<int>{0});
    EXPECT_EQ(client.currentUrlIndex(), 0);
    VirtualClock::drainEvents();
    EXPECT_TRUE(dialog.calls.empty());
}

INSTANTIATE_TEST_SUITE_P(Statuses, FinalStatusTest,
                         ::testing::Values(FinalStatusCase{404, "请求的资源不存在"}, FinalStatusCase{400, "请求参数错误"},
                                           FinalStatusCase{403, "无权访问此资源"}));

// --- failover ---------------------------------------------------------------------------------

TEST_F(HttpClientTest, FirstServersDownTheNextAnswersAndStaysCurrent) {
    standin.down(0);
    standin.down(1);
    EXPECT_EQ(get(kVersion)["data"]["appversion"], "2.2.3");
    EXPECT_EQ(client.currentUrlIndex(), 2);
    EXPECT_EQ(savedIndex(), 2);
    EXPECT_EQ(pauses(), 2);
    EXPECT_EQ(logged(QStringLiteral("正在重试请求... (1/3)")), 1);
    EXPECT_EQ(logged(QStringLiteral("正在重试请求... (2/3)")), 1);
    EXPECT_EQ(logged(QStringLiteral("切换到下一个 API 服务器: ") + standin.url(2)), 1);

    // The next request starts where the last one succeeded.
    get(kVersion);
    EXPECT_EQ(instancesAsked(kVersion), (std::vector<int>{2, 2}));
}

TEST_F(HttpClientTest, OrderIsCyclic) {
    waitForTask(prefs.setInt(SharedPreferencesUtil::kCurrentApiUrlIndex, 7));
    waitForTask(client.init());
    standin.down(7);
    get(kVersion);
    EXPECT_EQ(client.currentUrlIndex(), 0);
    EXPECT_EQ(instancesAsked(kVersion), std::vector<int>{0});
}

TEST_F(HttpClientTest, AllServersFailingGivesTheFirstFailureAfterFourAttemptsAndOneDialog) {
    // The first server answers 500, the rest refuse: the caller must see the 500.
    standin.fault(0, kVersion, QStringLiteral("status500"));
    for (int i = 1; i < 8; ++i)
        standin.down(i);

    const auto failure = failureOf<TransportException>(client.get(kVersion));
    EXPECT_EQ(failure.kind(), Kind::badResponse);
    EXPECT_EQ(failure.statusCode(), 500);

    EXPECT_EQ(client.currentUrlIndex(), 3);
    EXPECT_EQ(pauses(), 3);
    for (int n = 1; n <= 3; ++n)
        EXPECT_EQ(logged(QStringLiteral("正在重试请求... (%1/3)").arg(n)), 1);
    EXPECT_EQ(logged(QStringLiteral("已达到最大重试次数"), LogLevel::warning), 1);
    EXPECT_EQ(countLoggedStartingWith(LogType::http, QStringLiteral("切换服务器后重试失败: ")), 3);
    VirtualClock::drainEvents();
    EXPECT_EQ(dialog.calls.size(), 1u);
}

TEST_F(HttpClientTest, ConcurrentRequestsEachGetTheirOwnRetries) {
    standin.fault(-1, kVersion, QStringLiteral("status500"));
    auto both = [](HttpClient &client) -> QCoro::Task<int> {
        auto first = client.get(kVersion);
        auto second = client.get(kVersion);
        int failed = 0;
        for (auto *task : {&first, &second}) {
            try {
                co_await std::move(*task);
            } catch (const TransportException &) {
                ++failed;
            }
        }
        co_return failed;
    };
    EXPECT_EQ(runOnVirtualTime(clock, both(client)), 2);
    // Four attempts each: neither request spent the other's retries.
    EXPECT_EQ(standin.requestsTo(kVersion).size(), 8u);
    EXPECT_EQ(logged(QStringLiteral("已达到最大重试次数")), 2);
    VirtualClock::drainEvents();
    EXPECT_EQ(dialog.calls.size(), 1u);
}

TEST_F(HttpClientTest, SlowServerTimesOutAndTheNextAnswers) {
    // Server 1 (TLS) holds its answer past the receive bound; server 2 (plain HTTP) is bounded
    // only by the connect bound, which virtual time is not allowed to jump over here.
    waitForTask(prefs.setInt(SharedPreferencesUtil::kCurrentApiUrlIndex, 1));
    waitForTask(client.init());
    standin.fault(1, kVersion, QStringLiteral("slow"));
    auto request = client.get(kVersion);
    // Virtual time may only jump over the receive bound once server 1 really holds the request;
    // before that, a loaded machine could still be in the TLS handshake.
    ASSERT_TRUE(waitUntil([&] { return !instancesAsked(kVersion).empty(); }));
    // Server 1's receive bound may pass; after the switch only the short pause before server 2's
    // request may, so server 2's own bounds never run out before its answer arrives, however slowly
    // a sanitizer build or a loaded machine answers.
    const auto answer = finishTask(std::move(request), 8000, 5, [&] {
        if (const auto next = clock.msUntilNextTimer(); next && *next <= (client.currentUrlIndex() == 1 ? 3000 : 1000))
            clock.advance(*next);
    });
    EXPECT_EQ(answer["ret"], 1);
    EXPECT_EQ(instancesAsked(kVersion), (std::vector<int>{1, 2}));
    EXPECT_EQ(client.currentUrlIndex(), 2);
}

// A request without failover: one attempt on the current server, its failure straight to the
// caller, with no switch, no pause and no network-error dialog.
TEST_F(HttpClientTest, WithoutFailoverOneAttemptFailsQuietly) {
    standin.fault(0, kVersion, QStringLiteral("status500"));
    HttpRequestOptions once;
    once.failover = false;

    const auto failure = failureOf<TransportException>(client.get(kVersion, {}, once));
    EXPECT_EQ(failure.statusCode(), 500);
    EXPECT_EQ(instancesAsked(kVersion), std::vector<int>{0});
    EXPECT_EQ(client.currentUrlIndex(), 0);
    EXPECT_EQ(pauses(), 0);
    EXPECT_EQ(countLoggedStartingWith(LogType::http, QStringLiteral("正在重试请求...")), 0);
    VirtualClock::drainEvents();
    EXPECT_TRUE(dialog.calls.empty());
}

// A server that trickles its answer past the bound of an attempt has not answered: the request
// moves on to the next server like after a time-out.
TEST_F(HttpClientTest, AnAnswerThatTricklesPastTheAttemptsBoundIsLeftForTheNextServer) {
    standin.trickle(0, kVersion, 100);
    const Json answer = runOnArrivals(clock, client.get(kVersion), 500);
    EXPECT_EQ(answer["ret"], 1);
    EXPECT_EQ(instancesAsked(kVersion), (std::vector<int>{0, 1}));
    EXPECT_EQ(client.currentUrlIndex(), 1);
    EXPECT_EQ(logged(QStringLiteral("正在重试请求... (1/3)")), 1);
}

// An answer too long to read is a bad answer of the server that sent it, not trouble on the way:
// it reaches the caller at once, with no replay, no re-login and no network-error dialog.
TEST_F(HttpClientTest, AnAnswerTooLongIsRefusedAsABadAnswerWithoutFailover) {
    setPref(SharedPreferencesUtil::kUserEmail, QStringLiteral("a@b.c"));
    setPref(SharedPreferencesUtil::kUserPassword, QStringLiteral("pw"));
    standin.huge(0, kVersion, 4 * HttpTransport::kMaxBodyBytes);

    const auto failure = failureOf<TransportException>(client.get(kVersion));
    EXPECT_EQ(failure.kind(), Kind::oversizedAnswer);
    EXPECT_EQ(instancesAsked(kVersion), std::vector<int>{0});
    EXPECT_TRUE(standin.requestsTo(kLogin).empty());
    EXPECT_EQ(client.currentUrlIndex(), 0);
    EXPECT_EQ(pauses(), 0);
    EXPECT_EQ(logged(QStringLiteral("请求错误: 服务器响应过长"), LogLevel::error), 1);
    VirtualClock::drainEvents();
    EXPECT_TRUE(dialog.calls.empty());
}

// The bound ends an attempt that the transport's own time-outs would let run longer: on a plain
// HTTP server the connect bound of 5 s also covers the wait for the answer.
TEST_F(HttpClientTest, ABoundEndsASilentAttemptInTime) {
    waitForTask(prefs.setInt(SharedPreferencesUtil::kCurrentApiUrlIndex, 2));
    waitForTask(client.init());
    standin.fault(2, kVersion, QStringLiteral("slow"));
    HttpRequestOptions bounded;
    bounded.failover = false;
    bounded.boundMs = 1500;
    auto request = client.get(kVersion, {}, bounded);
    ASSERT_TRUE(waitUntil([&] { return !instancesAsked(kVersion).empty(); }));

    const auto failure = failureOf<TransportException>(std::move(request), 1500);
    EXPECT_TRUE(failure.kind() == Kind::connectTimeout || failure.kind() == Kind::receiveTimeout);
    EXPECT_EQ(clock.monotonicMs(), 1500);
    EXPECT_EQ(instancesAsked(kVersion), std::vector<int>{2});
    VirtualClock::drainEvents();
    EXPECT_TRUE(dialog.calls.empty());
}

// A quiet request that may ask every server goes from the current one in the failover order,
// each server once, with no pause between and no network-error dialog, and leaves the current
// server where it was. An answer of the service - a refusal too - ends it at once.
TEST_F(HttpClientTest, AQuietRequestAsksEachServerOnceFromTheCurrentOne) {
    waitForTask(prefs.setInt(SharedPreferencesUtil::kCurrentApiUrlIndex, 6));
    waitForTask(client.init());
    HttpRequestOptions quiet;
    quiet.failover = false;
    quiet.boundMs = 3000;
    quiet.everyServerWithinMs = 10000;
    const auto failedAttempts = [] { return countLoggedStartingWith(LogType::http, QStringLiteral("请求错误: ")); };

    standin.down(6);
    standin.fault(7, kVersion, QStringLiteral("status500"));
    EXPECT_EQ(runOnVirtualTime(clock, client.get(kVersion, {}, quiet))["ret"], 1);
    EXPECT_EQ(instancesAsked(kVersion), (std::vector<int>{7, 0}));
    EXPECT_EQ(client.currentUrlIndex(), 6);
    EXPECT_EQ(pauses(), 0);

    standin.requests(true);
    standin.fault(7, kVersion, QStringLiteral("ret0"), QStringLiteral("版本服务维护中"));
    EXPECT_EQ(failureOf<HttpException>(client.get(kVersion, {}, quiet)).message(), QStringLiteral("版本服务维护中"));
    EXPECT_EQ(instancesAsked(kVersion), std::vector<int>{7});

    // Nobody answers: every server is tried once, and the first failure comes back.
    for (int i = 0; i < 8; ++i)
        standin.down(i);
    const int before = failedAttempts();
    EXPECT_EQ(failureOf<TransportException>(client.get(kVersion, {}, quiet)).kind(), Kind::connectionError);
    EXPECT_EQ(failedAttempts() - before, 8);
    EXPECT_EQ(client.currentUrlIndex(), 6);
    VirtualClock::drainEvents();
    EXPECT_TRUE(dialog.calls.empty());
}

// Silent servers: each attempt ends at its bound and the last one is cut short, so the whole
// request ends when its time is up, however many servers are left.
TEST_F(HttpClientTest, AQuietRequestOverSilentServersEndsWhenItsTimeIsUp) {
    standin.fault(-1, kVersion, QStringLiteral("slow"));
    HttpRequestOptions quiet;
    quiet.failover = false;
    quiet.boundMs = 3000;
    quiet.everyServerWithinMs = 7000;
    const auto failure = failureOf<TransportException>(client.get(kVersion, {}, quiet), 3000);
    EXPECT_TRUE(failure.kind() == Kind::connectTimeout || failure.kind() == Kind::receiveTimeout);
    EXPECT_EQ(clock.monotonicMs(), 7000);
    EXPECT_EQ(client.currentUrlIndex(), 0);
    VirtualClock::drainEvents();
    EXPECT_TRUE(dialog.calls.empty());
}

class HttpClientTlsTest : public HttpClientTest {
protected:
    HttpClientTlsTest()
        : HttpClientTest({"https-untrusted", "https", "http", "http", "https", "https", "https", "https"}) {}
};

TEST_F(HttpClientTlsTest, RefusedCertificateMovesStraightToAPlainHttpServer) {
    EXPECT_EQ(get(kVersion)["ret"], 1);
    EXPECT_EQ(client.currentUrlIndex(), 2);
    EXPECT_EQ(logged(QStringLiteral("检测到SSL证书验证失败，优先切换到HTTP服务器"), LogLevel::warning), 1);
    EXPECT_EQ(logged(QStringLiteral("切换到HTTP服务器: ") + standin.url(2)), 1);
    // The refused server never saw the request: its certificate was checked first.
    EXPECT_EQ(instancesAsked(kVersion), std::vector<int>{2});
}

// --- the token and re-login ---------------------------------------------------------------

TEST_F(HttpClientTest, TokenIsSentButNeverLogged) {
    const QString token = QStringLiteral("tok-3f9a7c1e5b2d4a6c8e0f");
    setPref(SharedPreferencesUtil::kToken, token);
    get(kVersion);
    EXPECT_EQ(standin.requestsTo(kVersion)[0]["headers"]["Authorization"], "Bearer " + token.toStdString());
    EXPECT_EQ(logged(QStringLiteral("添加 Authorization 头: Bearer [已隐藏，长度 24]"), LogLevel::info), 1);
    EXPECT_FALSE(anyLogContains(token.left(4)));
}

struct NoTokenCase {
    QString path;
    LogLevel level;
    QString message;
};

class NoTokenTest : public HttpClientTest, public ::testing::WithParamInterface<NoTokenCase> {};

TEST_P(NoTokenTest, PublicPathsAreOnlyDebugged) {
    try {
        get(GetParam().path);
    } catch (const TransportException &) {
        // The account paths answer 401 without a token; only the log line matters here.
    }
    EXPECT_EQ(logged(GetParam().message, GetParam().level), 1);
    EXPECT_FALSE(standin.requests()[0]["headers"].contains("Authorization"));
}

INSTANTIATE_TEST_SUITE_P(
    Paths, NoTokenTest,
    ::testing::Values(NoTokenCase{QStringLiteral("/api/client/v3/version?tag=mac&appversion=2.2.3"), LogLevel::debug,
                                  QStringLiteral("公开API请求，无需token: /api/client/v3/version?tag=mac&appversion=2.2.3")},
                      NoTokenCase{kConfig, LogLevel::warning, QStringLiteral("未找到 token，请求将不包含 Authorization 头")}));

class ReloginTest : public HttpClientTest {
protected:
    void SetUp() override {
        HttpClientTest::SetUp();
        standin.addUser(QStringLiteral("u@example.com"), QStringLiteral("pass-1234"), QStringLiteral("U"));
        setPref(SharedPreferencesUtil::kToken, QStringLiteral("stale-token"));
    }
    void saveCredentials(const QString &password = QStringLiteral("pass-1234")) {
        setPref(SharedPreferencesUtil::kUserEmail, QStringLiteral("u@example.com"));
        setPref(SharedPreferencesUtil::kUserPassword, password);
    }
};

TEST_F(ReloginTest, ExpiredSignInIsRenewedAndTheRequestReplayed) {
    saveCredentials();
    const Json body = get(kUserInfo);
    EXPECT_EQ(body["data"]["account"], "u@example.com");

    const auto token = pref(SharedPreferencesUtil::kToken);
    ASSERT_TRUE(token && !token->isEmpty());
    EXPECT_NE(*token, QStringLiteral("stale-token"));
    const Json logins = standin.requestsTo(kLogin);
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(Json::parse(logins[0]["body"].get<std::string>()),
              (Json{{"email", "u@example.com"}, {"password", "pass-1234"}}));
    const Json asked = standin.requestsTo(kUserInfo);
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0]["headers"]["Authorization"], "Bearer stale-token");
    EXPECT_EQ(asked[1]["headers"]["Authorization"], "Bearer " + token->toStdString());
    EXPECT_EQ(logged(QStringLiteral("重新登录成功，token 已更新")), 1);
    EXPECT_FALSE(client.isRelogging());
    EXPECT_FALSE(anyLogContains(token->left(8)));
    EXPECT_FALSE(anyLogContains(QStringLiteral("pass-1234")));
}

struct LoginShapeCase {
    const char *name;
    const char *body;
};

class ReloginShapeTest : public ReloginTest, public ::testing::WithParamInterface<LoginShapeCase> {};

TEST_P(ReloginShapeTest, ReadsTheTokenLikeASignIn) {
    saveCredentials();
    standin.script(0, kLogin, 200, QString::fromUtf8(GetParam().body));
    try {
        get(kUserInfo);
    } catch (const TransportException &) {
        // "fresh" is no token the stand-in issued, so the replay is refused; what was saved matters.
    }
    EXPECT_EQ(pref(SharedPreferencesUtil::kToken), QStringLiteral("fresh"));
    EXPECT_EQ(standin.requestsTo(kLogin).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, ReloginShapeTest,
    ::testing::Values(LoginShapeCase{"DataAccessToken", R"({"ret":1,"data":{"access_token":"fresh","user":{"id":1}}})"},
                      LoginShapeCase{"TopLevelToken", R"({"ret":1,"token":"fresh","data":{"id":1}})"},
                      LoginShapeCase{"TopLevelAccessToken", R"({"access_token":"fresh"})"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ReloginTest, RefusedCredentialsTryEveryServerOnceThenGiveUp) {
    saveCredentials(QStringLiteral("wrong"));
    int authFailed = 0;
    client.onAuthFailed = [&] { ++authFailed; };

    const auto failure = failureOf<TransportException>(client.get(kUserInfo));
    EXPECT_EQ(failure.statusCode(), 401);
    EXPECT_EQ(authFailed, 1);
    EXPECT_FALSE(pref(SharedPreferencesUtil::kToken));
    EXPECT_EQ(pref(SharedPreferencesUtil::kUserEmail), QStringLiteral("u@example.com"));
    EXPECT_EQ(instancesAsked(kLogin), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(standin.requestsTo(kUserInfo).size(), 1u);
    EXPECT_EQ(client.currentUrlIndex(), 7);
    EXPECT_EQ(logged(QStringLiteral("所有服务器重新登录尝试均失败")), 1);
    EXPECT_EQ(logged(QStringLiteral("重新登录失败，请手动登录")), 1);
    EXPECT_FALSE(client.isRelogging());
}

TEST_F(ReloginTest, ReplayRefusedAgainIsNotRenewedTwice) {
    saveCredentials();
    standin.fault(-1, kUserInfo, QStringLiteral("status401"));
    const auto failure = failureOf<TransportException>(client.get(kUserInfo));
    EXPECT_EQ(failure.statusCode(), 401);
    EXPECT_EQ(standin.requestsTo(kLogin).size(), 1u);
    EXPECT_EQ(standin.requestsTo(kUserInfo).size(), 2u);
    EXPECT_EQ(countLoggedStartingWith(LogType::http, QStringLiteral("重新登录后重试请求失败: ")), 1);
}

TEST_F(ReloginTest, A401DuringARunningReloginIsPassedOnAtOnce) {
    saveCredentials();
    // Hold the re-login's sign-in until the second request's 401 has been handled.
    standin.fault(-1, kLogin, QStringLiteral("slow"));
    auto first = client.get(kUserInfo);
    auto second = client.get(QStringLiteral("/api/client/v3/authUser"));
    const QString ignored = QStringLiteral("已经在进行重新登录，忽略此次 401 错误");
    ASSERT_TRUE(QTest::qWaitFor([&] { return logged(ignored, LogLevel::warning) == 1; }, 5000));
    standin.fault(-1, kLogin, QStringLiteral("none"));

    // Whichever 401 came first was renewed and replayed; the other reached its caller.
    int succeeded = 0, refused = 0;
    for (auto *task : {&first, &second}) {
        try {
            runOnVirtualTime(clock, std::move(*task));
            ++succeeded;
        } catch (const TransportException &e) {
            refused += e.statusCode() == 401;
        }
    }
    EXPECT_EQ(succeeded, 1);
    EXPECT_EQ(refused, 1);
    EXPECT_EQ(standin.requestsTo(kLogin).size(), 1u);
    EXPECT_EQ(standin.requestsTo(kUserInfo).size() + standin.requestsTo(QStringLiteral("/api/client/v3/authUser")).size(), 3u);
}

TEST_F(ReloginTest, WithoutSavedCredentialsTheTokenIsDropped) {
    const auto failure = failureOf<TransportException>(client.get(kUserInfo));
    EXPECT_EQ(failure.statusCode(), 401);
    EXPECT_EQ(logged(QStringLiteral("无法重新登录：未保存的用户凭据"), LogLevel::warning), 1);
    EXPECT_FALSE(pref(SharedPreferencesUtil::kToken));
    EXPECT_TRUE(standin.requestsTo(kLogin).empty());
}

TEST_F(ReloginTest, RefusedSignInIsNotAnsweredWithAReLogin) {
    saveCredentials();
    standin.fault(-1, kLogin, QStringLiteral("status401"));
    const auto failure = failureOf<TransportException>(
        client.post(kLogin, Json{{"email", "u@example.com"}, {"password", "typo"}}));
    EXPECT_EQ(failure.statusCode(), 401);
    EXPECT_EQ(standin.requestsTo(kLogin).size(), 1u);
    EXPECT_EQ(pref(SharedPreferencesUtil::kToken), QStringLiteral("stale-token"));
}

} // namespace
