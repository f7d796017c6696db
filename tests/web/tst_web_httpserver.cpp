// The HTTP server against a bench of its own: who gets in (token, Host, Origin),
// what bad input gets and that it reaches no supply, the first visit,
// the event stream under load and with a client that never reads, and the record.
#include "support/httpclient.h"
#include "web/httpserver.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using testsupport::HttpConnection;
using testsupport::httpRequest;
using testsupport::HttpResponse;

namespace {

const QByteArray kToken = "0123456789abcdef0123456789abcdef";

// Supplies 1 to 4 that answer every write at once and remember what was asked.
class FakeBench : public web::Bench {
public:
    struct Call {
        QString what;
        int address = 0;
        int voltage = -1;
        int current = -1;
    };
    std::vector<std::uint8_t> addresses() const override { return {1, 2, 3, 4}; }
    QJsonObject supply(std::uint8_t address) const override
    {
        return {{QStringLiteral("address"), address}, {QStringLiteral("name"), m_name}};
    }
    void set(std::uint8_t address, std::optional<std::uint16_t> voltage,
             std::optional<std::uint16_t> current, Answer answer) override
    {
        calls.push_back({QStringLiteral("set"), address, voltage ? int(*voltage) : -1,
                         current ? int(*current) : -1});
        answer({200, {{QStringLiteral("reading"), supply(address)}}});
    }
    void output(std::uint8_t address, bool on, Answer answer) override
    {
        calls.push_back({on ? QStringLiteral("on") : QStringLiteral("off"), address});
        answer({200, {{QStringLiteral("reading"), supply(address)}}});
    }
    void allOff(Answer answer) override
    {
        calls.push_back({QStringLiteral("all-off")});
        answer({200, {{QStringLiteral("off"), QJsonArray{1, 2, 3, 4}}}});
    }
    QString recordPath() const override { return record; }

    void emitReading(std::uint8_t address) { reading(supply(address)); }

    std::vector<Call> calls;
    QString record;
    QString m_name = QStringLiteral("address");
};

} // namespace

class TestWebHttpServer : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void requests_data();
    void requests();
    void firstVisit();
    void malformedThenServed_data();
    void malformedThenServed();
    void pipelinedInOrder();
    void aLongPipelineIsAnsweredWhole();
    void aFlooderThatNeverReadsIsHeldBack();
    void roomIsMadeForTheToken();
    void aTokenHeldInAFloodIsHeardBeforeItGivesWay();
    void headsAndInterimAnswers_data();
    void headsAndInterimAnswers();
    void hundredStreamsGetEveryReading();
    void aClientThatNeverReadsIsDropped();
    void recordIsServedWhole();
    void tokens_data();
    void tokens();

private:
    quint16 port() const { return m_server->serverPort(); }
    HttpResponse ask(const QByteArray &bytes)
    {
        HttpConnection connection(port());
        connection.send(bytes);
        return connection.next();
    }

    std::unique_ptr<FakeBench> m_bench;
    std::unique_ptr<web::HttpServer> m_server;
};

void TestWebHttpServer::init()
{
    m_bench = std::make_unique<FakeBench>();
    web::HttpOptions options;
    options.token = kToken;
    options.hosts = {QStringLiteral("bench.lab.example")};
    m_server = std::make_unique<web::HttpServer>(*m_bench, options);
    QCOMPARE(m_server->listen(), QString());
}

void TestWebHttpServer::cleanup()
{
    m_server.reset();
    m_bench.reset();
}

void TestWebHttpServer::requests_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QList<QByteArray>>("headers");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("call"); // what reached the bench: "" nothing

    const QByteArray host = "Host: 127.0.0.1";
    const QByteArray bearer = "Authorization: Bearer " + kToken;
    const QByteArray cookie = "Cookie: theme=dark; vantel_token=" + kToken;
    const QList<QByteArray> api{host, bearer};
    const QByteArray set = "/api/supplies/2/set";
    const auto own = [&](const QByteArray &h) { return QList<QByteArray>{h, bearer}; };

    // Who gets in.
    QTest::newRow("no token") << QByteArray("GET") << QByteArray("/api/supplies")
                              << QList<QByteArray>{host} << QByteArray() << 401 << "";
    QTest::newRow("wrong token")
        << QByteArray("GET") << QByteArray("/api/supplies")
        << QList<QByteArray>{host, "Authorization: Bearer 0123456789abcdef0123456789abcdee"}
        << QByteArray() << 401 << "";
    QTest::newRow("wrong token in the cookie")
        << QByteArray("GET") << QByteArray("/api/supplies")
        << QList<QByteArray>{host, "Cookie: vantel_token=x"} << QByteArray() << 401 << "";
    QTest::newRow("no token, a write") << QByteArray("POST") << set << QList<QByteArray>{host}
                                       << QByteArray("{\"v\":1}") << 401 << "";
    // The page's files hold no secret: they come without a token, and a wrong
    // one in the address changes nothing (the page finds out from the API).
    for (const char *file :
         {"/", "/app.js", "/style.css", "/chart.min.js", "/login", "/?token=nope"}) {
        QTest::addRow("%s without a token", file)
            << QByteArray("GET") << QByteArray(file) << QList<QByteArray>{host} << QByteArray()
            << 200 << "";
    }
    QTest::newRow("a file that is not there")
        << QByteArray("GET") << QByteArray("/favicon.ico") << QList<QByteArray>{host}
        << QByteArray() << 404 << "";
    // Every API path needs the bearer; a cookie, even with the right token,
    // opens nothing.
    for (const char *path : {"/api/supplies", "/api/events", "/api/record.csv"}) {
        QTest::addRow("%s with the token in a cookie", path)
            << QByteArray("GET") << QByteArray(path) << QList<QByteArray>{host, cookie}
            << QByteArray() << 401 << "";
        QTest::addRow("%s with the token in the address", path)
            << QByteArray("GET") << QByteArray(path) + "?token=" + kToken << QList<QByteArray>{host}
            << QByteArray() << 401 << "";
    }
    QTest::newRow("bearer in any case")
        << QByteArray("GET") << QByteArray("/api/supplies")
        << QList<QByteArray>{host, "Authorization: bEaReR " + kToken} << QByteArray() << 200 << "";
    QTest::newRow("basic, not bearer")
        << QByteArray("GET") << QByteArray("/api/supplies")
        << QList<QByteArray>{host, "Authorization: Basic " + kToken} << QByteArray() << 401 << "";
    QTest::newRow("foreign Host") << QByteArray("GET") << QByteArray("/api/supplies")
                                  << own("Host: attacker.example") << QByteArray() << 403 << "";
    QTest::newRow("no Host") << QByteArray("GET") << QByteArray("/api/supplies")
                             << QList<QByteArray>{bearer} << QByteArray() << 403 << "";
    QTest::newRow("localhost through a tunnel's port")
        << QByteArray("GET") << QByteArray("/api/supplies") << own("Host: localhost:9999")
        << QByteArray() << 200 << "";
    QTest::newRow("[::1]") << QByteArray("GET") << QByteArray("/api/supplies") << own("Host: [::1]")
                           << QByteArray() << 200 << "";
    QTest::newRow("a name given, any case")
        << QByteArray("GET") << QByteArray("/api/supplies") << own("Host: Bench.Lab.Example")
        << QByteArray() << 200 << "";
    QTest::newRow("a name given, another port")
        << QByteArray("GET") << QByteArray("/api/supplies") << own("Host: bench.lab.example:1")
        << QByteArray() << 200 << "";
    QTest::newRow("cross-origin write")
        << QByteArray("POST") << set << (api + QList<QByteArray>{"Origin: http://attacker.example"})
        << QByteArray("{\"v\":1}") << 403 << "";
    QTest::newRow("opaque origin write")
        << QByteArray("POST") << set << (api + QList<QByteArray>{"Origin: null"})
        << QByteArray("{\"v\":1}") << 403 << "";
    QTest::newRow("write with the cookie only")
        << QByteArray("POST") << set << QList<QByteArray>{host, cookie} << QByteArray("{\"v\":1}")
        << 401 << "";
    QTest::newRow("all-off with the cookie only")
        << QByteArray("POST") << QByteArray("/api/all-off") << QList<QByteArray>{host, cookie}
        << QByteArray() << 401 << "";
    QTest::newRow("same-origin write")
        << QByteArray("POST") << set << (api + QList<QByteArray>{"Origin: http://127.0.0.1"})
        << QByteArray("{\"v\":1}") << 200 << "set 2 100 -1";

    // Values: checked here, nothing sent when refused.
    const auto setting = [&](const char *name, const QByteArray &body, int status,
                             const char *call) {
        QTest::newRow(name) << QByteArray("POST") << set << api << body << status
                            << QString::fromUtf8(call);
    };
    setting("70 V", "{\"v\": 70}", 400, "");
    setting("negative", "{\"v\": -1}", 400, "");
    setting("a string", "{\"v\": \"x\"}", 400, "");
    setting("null", "{\"a\": null}", 400, "");
    setting("a boolean", "{\"a\": true}", 400, "");
    setting("4 A", "{\"a\": 4}", 400, "");
    setting("just above 62.00 V", "{\"v\": 62.006}", 400, "");
    setting("62.00 V", "{\"v\": 62}", 200, "set 2 6200 -1");
    setting("3.2 A", "{\"a\": 3.2}", 200, "set 2 -1 3200");
    setting("both", "{\"v\": 12.6, \"a\": 1.5}", 200, "set 2 1260 1500");
    setting("zero", "{\"v\": 0}", 200, "set 2 0 -1");
    setting("unknown key", "{\"v\": 1, \"w\": 2}", 400, "");
    setting("nothing to set", "{}", 400, "");
    setting("not JSON", "v=12", 400, "");
    setting("an array", "[12]", 400, "");
    QTest::newRow("output on") << QByteArray("POST") << QByteArray("/api/supplies/4/output") << api
                               << QByteArray("{\"on\": true}") << 200 << "on 4 -1 -1";
    QTest::newRow("output as a number")
        << QByteArray("POST") << QByteArray("/api/supplies/4/output") << api
        << QByteArray("{\"on\": 1}") << 400 << "";
    QTest::newRow("all-off, no body") << QByteArray("POST") << QByteArray("/api/all-off") << api
                                      << QByteArray() << 200 << "all-off 0 -1 -1";
    QTest::newRow("all-off, {}") << QByteArray("POST") << QByteArray("/api/all-off") << api
                                 << QByteArray("{}") << 200 << "all-off 0 -1 -1";
    QTest::newRow("all-off with a key") << QByteArray("POST") << QByteArray("/api/all-off") << api
                                        << QByteArray("{\"on\": false}") << 400 << "";

    // Paths and methods.
    QTest::newRow("address not served") << QByteArray("POST") << QByteArray("/api/supplies/9/set")
                                        << api << QByteArray("{\"v\": 1}") << 404 << "";
    QTest::newRow("address not a number") << QByteArray("POST") << QByteArray("/api/supplies/x/set")
                                          << api << QByteArray("{\"v\": 1}") << 404 << "";
    QTest::newRow("address with a sign") << QByteArray("POST") << QByteArray("/api/supplies/+2/set")
                                         << api << QByteArray("{\"v\": 1}") << 404 << "";
    QTest::newRow("unknown path") << QByteArray("GET") << QByteArray("/api/nothing") << api
                                  << QByteArray() << 404 << "";
    QTest::newRow("GET a write") << QByteArray("GET") << QByteArray("/api/all-off") << api
                                 << QByteArray() << 405 << "";
    QTest::newRow("POST a reading")
        << QByteArray("POST") << QByteArray("/api/supplies") << api << QByteArray() << 405 << "";
    QTest::newRow("body over 64 KiB")
        << QByteArray("POST") << set << api
        << QByteArray("{\"v\": 1, \"x\": \"" + QByteArray(70 * 1024, 'x') + "\"}") << 413 << "";
}

void TestWebHttpServer::requests()
{
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, path);
    QFETCH(QList<QByteArray>, headers);
    QFETCH(QByteArray, body);
    QFETCH(int, status);
    QFETCH(QString, call);

    const HttpResponse response = ask(httpRequest(method, path, headers, body));
    QCOMPARE(response.status, status);
    QVERIFY(response.headers.value("content-security-policy").contains("default-src 'self'"));
    QCOMPARE(response.headers.value("x-content-type-options"), QByteArray("nosniff"));
    QCOMPARE(response.headers.value("referrer-policy"), QByteArray("no-referrer"));
    QVERIFY(!response.headers.contains("access-control-allow-origin"));
    if (path.startsWith("/api/")) {
        QCOMPARE(response.headers.value("cache-control"), QByteArray("no-store"));
        const QJsonObject json = QJsonDocument::fromJson(response.body).object();
        // A refusal says why; a 401 says nothing of the supplies.
        QCOMPARE(json.contains(QStringLiteral("error")), status >= 400);
        if (status == 401) {
            QCOMPARE(json.keys(), QStringList{QStringLiteral("error")});
        }
    }
    QStringList calls;
    for (const auto &c : m_bench->calls) {
        calls << QStringLiteral("%1 %2 %3 %4")
                     .arg(c.what)
                     .arg(c.address)
                     .arg(c.voltage)
                     .arg(c.current);
    }
    QCOMPARE(calls.join(QLatin1Char(';')), call);
}

void TestWebHttpServer::firstVisit()
{
    // The start address gets the page itself: its script takes the token from
    // the address, keeps it for the origin and clears the address bar. Nothing
    // the server sends sets a cookie or holds the token.
    const QByteArray host = "Host: localhost:" + QByteArray::number(port());
    const QByteArray bearer = "Authorization: Bearer " + kToken;
    const QList<QPair<QByteArray, QList<QByteArray>>> visits{
        {"/?token=" + kToken, {host}},     {"/", {host, bearer}},     {"/app.js", {host, bearer}},
        {"/api/supplies", {host, bearer}}, {"/api/supplies", {host}},
    };
    for (const auto &visit : visits) {
        const HttpResponse response = ask(httpRequest("GET", visit.first, visit.second));
        QVERIFY2(response.status == 200 || response.status == 401, visit.first.constData());
        QVERIFY2(!response.headers.contains("set-cookie"), visit.first.constData());
        QVERIFY2(!response.body.contains(kToken), visit.first.constData());
    }
    const HttpResponse page = ask(httpRequest("GET", "/?token=" + kToken, {host}));
    QCOMPARE(page.status, 200);
    QVERIFY(page.headers.value("content-type").startsWith("text/html"));
    QVERIFY(!page.body.contains("__VANTEL_TOKEN__"));
}

void TestWebHttpServer::malformedThenServed_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("status");
    QTest::newRow("garbage") << QByteArray("GARBAGE\r\n\r\n") << 400;
    QTest::newRow("binary") << QByteArray("\x00\x01\x02\xff\r\n\r\n", 8) << 400;
    QTest::newRow("bad header line")
        << QByteArray("GET / HTTP/1.1\r\nno colon here\r\n\r\n") << 400;
    QTest::newRow("negative length")
        << QByteArray("POST /api/all-off HTTP/1.1\r\nContent-Length: -5\r\n\r\n") << 400;
    QTest::newRow("two lengths")
        << QByteArray(
               "POST /api/all-off HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab")
        << 400;
    QTest::newRow("huge headers") << QByteArray("GET / HTTP/1.1\r\nX: " +
                                                QByteArray(40 * 1024, 'x') + "\r\n\r\n")
                                  << 400;
    QTest::newRow("a WebSocket upgrade")
        << QByteArray("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\n"
                      "Upgrade: websocket\r\n\r\n")
        << 400;
    QTest::newRow("chunked body over 64 KiB")
        << QByteArray("POST /api/all-off HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: "
                      "chunked\r\n\r\n11000\r\n" +
                      QByteArray(0x11000, 'x') + "\r\n0\r\n\r\n")
        << 413;
}

void TestWebHttpServer::malformedThenServed()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, status);
    HttpConnection bad(port());
    bad.send(bytes);
    QCOMPARE(bad.next().status, status);
    QVERIFY(bad.closedByServer());
    QVERIFY(m_bench->calls.empty());
    // The server serves on.
    const HttpResponse good = ask(httpRequest(
        "GET", "/api/supplies", {"Host: 127.0.0.1", "Authorization: Bearer " + kToken}));
    QCOMPARE(good.status, 200);
    QCOMPARE(QJsonDocument::fromJson(good.body)
                 .object()
                 .value(QStringLiteral("supplies"))
                 .toArray()
                 .size(),
             4);
}

void TestWebHttpServer::pipelinedInOrder()
{
    HttpConnection connection(port());
    const QList<QByteArray> headers{"Host: 127.0.0.1", "Authorization: Bearer " + kToken};
    connection.send(httpRequest("POST", "/api/supplies/1/set", headers, "{\"v\": 1}") +
                    httpRequest("GET", "/api/nothing", headers) +
                    httpRequest("POST", "/api/supplies/3/output", headers, "{\"on\": false}"));
    QCOMPARE(connection.next().status, 200);
    QCOMPARE(connection.next().status, 404);
    QCOMPARE(connection.next().status, 200);
    QCOMPARE(m_bench->calls.size(), std::size_t(2));
    QCOMPARE(m_bench->calls[1].what, QStringLiteral("off"));
}

void TestWebHttpServer::aLongPipelineIsAnsweredWhole()
{
    // Far more than is read or answered at a time: every one is answered once
    // the client reads, none lost where reading paused and went on.
    constexpr int kRequests = 3000;
    const QByteArray one = httpRequest("GET", "/api/supplies", {"Host: 127.0.0.1"});
    HttpConnection connection(port());
    connection.send(one.repeated(kRequests));
    int answered = 0;
    while (answered < kRequests && connection.next().status == 401) {
        ++answered;
    }
    QCOMPARE(answered, kRequests);
}

void TestWebHttpServer::aFlooderThatNeverReadsIsHeldBack()
{
    HttpConnection flooder(port());
    flooder.socket().setReadBufferSize(1);
    flooder.socket().setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4096);
    const QByteArray batch =
        httpRequest("GET", "/", {"Host: 127.0.0.1"}).repeated(200); // 7 KiB a write
    qint64 most = 0;
    // 7 MiB of requests, each answered with a page the flooder never reads.
    for (int i = 0; i < 1000; ++i) {
        flooder.send(batch);
        QCoreApplication::processEvents();
        most = std::max(most, m_server->heldBytes());
    }
    for (int i = 0; i < 200; ++i) {
        QTest::qWait(2);
        most = std::max(most, m_server->heldBytes());
    }
    QVERIFY2(most < 512 * 1024, qPrintable(QString::number(most)));
    // Another client is served meanwhile.
    QCOMPARE(ask(httpRequest("GET", "/api/supplies",
                             {"Host: 127.0.0.1", "Authorization: Bearer " + kToken}))
                 .status,
             200);
}

void TestWebHttpServer::roomIsMadeForTheToken()
{
    web::HttpOptions options;
    options.token = kToken;
    options.maxConnections = 4;
    QStringList said;
    options.log = [&said](const QString &line) { said << line; };
    web::HttpServer server(*m_bench, options);
    QCOMPARE(server.listen(), QString());
    const QList<QByteArray> bearer{"Host: 127.0.0.1", "Authorization: Bearer " + kToken};
    // Four silent connections fill it, and each one closed comes back, a hundred times.
    std::vector<std::unique_ptr<QTcpSocket>> silent;
    const auto more = [&](int n) {
        for (int i = 0; i < n; ++i) {
            silent.push_back(std::make_unique<QTcpSocket>());
            silent.back()->connectToHost(QStringLiteral("127.0.0.1"), server.serverPort());
        }
    };
    more(100);
    HttpConnection::waitUntil([&] {
        return std::count_if(silent.begin(), silent.end(), [](const auto &c) {
                   return c->state() == QAbstractSocket::UnconnectedState;
               }) == 96;
    });
    // The token holder gets in, and stays in while more come.
    HttpConnection holder(server.serverPort());
    holder.send(httpRequest("POST", "/api/all-off", bearer));
    QCOMPARE(holder.next().status, 200);
    more(20);
    QTest::qWait(50);
    holder.send(httpRequest("GET", "/api/supplies", bearer));
    QCOMPARE(holder.next().status, 200);
    // Four token holders: the fifth is turned away, said once.
    std::vector<std::unique_ptr<HttpConnection>> holders;
    for (int i = 0; i < 3; ++i) {
        holders.push_back(std::make_unique<HttpConnection>(server.serverPort()));
        holders.back()->send(httpRequest("GET", "/api/supplies", bearer));
        QCOMPARE(holders.back()->next().status, 200);
    }
    const qsizetype before = silent.size();
    more(2);
    HttpConnection::waitUntil([&] {
        return silent[before]->state() == QAbstractSocket::UnconnectedState &&
               silent[before + 1]->state() == QAbstractSocket::UnconnectedState;
    });
    QCOMPARE(silent[before + 1]->state(), QAbstractSocket::UnconnectedState);
    QVERIFY(holders[0]->connected());
    QCOMPARE(said.filter(QStringLiteral("turned away")).size(), 1);
    QCOMPARE(said.filter(QStringLiteral("to make room")).size(), 1);
}

void TestWebHttpServer::aTokenHeldInAFloodIsHeardBeforeItGivesWay()
{
    web::HttpOptions options;
    options.token = kToken;
    options.maxConnections = 2;
    web::HttpServer server(*m_bench, options);
    QCOMPARE(server.listen(), QString());
    const auto open = [&server] {
        auto socket = std::make_unique<QTcpSocket>();
        socket->connectToHost(QStringLiteral("127.0.0.1"), server.serverPort());
        return socket;
    };
    // Two silent connections take both slots.
    std::vector<std::unique_ptr<QTcpSocket>> silent;
    silent.push_back(open());
    silent.push_back(open());
    HttpConnection::waitUntil([&] { return server.connectionCount() == 2; });
    QCOMPARE(server.connectionCount(), 2);
    // The token holder's request is on its way, and two more silent ones come
    // right behind it: the server takes all three in one go, before it reads.
    std::unique_ptr<QTcpSocket> holder = open();
    QVERIFY(holder->waitForConnected(10000));
    holder->write(httpRequest("GET", "/api/supplies",
                              {"Host: 127.0.0.1", "Authorization: Bearer " + kToken}));
    QVERIFY(holder->waitForBytesWritten(10000));
    for (int i = 0; i < 2; ++i) {
        silent.push_back(open());
        QVERIFY(silent.back()->waitForConnected(10000));
    }
    QByteArray answer;
    HttpConnection::waitUntil([&] {
        answer += holder->readAll();
        return answer.contains("\r\n\r\n") || holder->state() == QAbstractSocket::UnconnectedState;
    });
    QVERIFY2(answer.startsWith("HTTP/1.1 200"), answer.constData());
    QCOMPARE(holder->state(), QAbstractSocket::ConnectedState);
}

void TestWebHttpServer::headsAndInterimAnswers_data()
{
    // What the client sends, what it sends once the first head has come, and the
    // status lines it gets. Each exchange ends with a request for the supplies:
    // its answer comes right after the bodiless one, or the connection was lost.
    QTest::addColumn<QByteArray>("first");
    QTest::addColumn<QByteArray>("then");
    QTest::addColumn<QList<int>>("statuses");
    const QByteArray auth = "Host: 127.0.0.1\r\nAuthorization: Bearer " + kToken + "\r\n";
    QTest::newRow("HEAD of a page") << "HEAD /login HTTP/1.1\r\n" + auth + "\r\n"
                                    << QByteArray() << QList<int>{200};
    QTest::newRow("HEAD of the stream") << "HEAD /api/events HTTP/1.1\r\n" + auth + "\r\n"
                                        << QByteArray() << QList<int>{200};
    QTest::newRow("HEAD of the record, none kept")
        << "HEAD /api/record.csv HTTP/1.1\r\n" + auth + "\r\n"
        << QByteArray() << QList<int>{503};
    QTest::newRow("100-continue") << "POST /api/all-off HTTP/1.1\r\n" + auth +
                                         "Expect: 100-continue\r\nContent-Length: 2\r\n\r\n"
                                  << QByteArray("{}") << QList<int>{100, 200};
    QTest::newRow("curl --http2 on plain HTTP")
        << "GET /api/supplies HTTP/1.1\r\n" + auth +
               "Connection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\n"
               "HTTP2-Settings: AAMAAABkAAQCAAAAAAIAAAAA\r\n\r\n"
        << QByteArray() << QList<int>{200};
}

void TestWebHttpServer::headsAndInterimAnswers()
{
    QFETCH(QByteArray, first);
    QFETCH(QByteArray, then);
    QFETCH(QList<int>, statuses);
    const auto heads = [](const QByteArray &b) { return b.count("\r\n\r\n"); };
    HttpConnection connection(port());
    connection.send(first);
    connection.readUntil([&](const QByteArray &b) { return heads(b) >= 1; });
    connection.send(then + httpRequest("GET", "/api/supplies",
                                       {"Host: 127.0.0.1", "Authorization: Bearer " + kToken}));
    const QByteArray got = connection.readUntil([&](const QByteArray &b) {
        return b.count("HTTP/1.1 ") >= statuses.size() + 1 && b.endsWith("]}");
    });
    QList<int> seen;
    for (qsizetype at = got.indexOf("HTTP/1.1 "); at >= 0; at = got.indexOf("HTTP/1.1 ", at + 1)) {
        seen << got.mid(at + 9, 3).toInt();
    }
    QVERIFY2(seen == statuses + QList<int>{200}, got.constData());
    // A HEAD's or an interim answer is followed at once by the next one.
    if (statuses.first() != 200 || first.startsWith("HEAD")) {
        QVERIFY2(got.mid(got.indexOf("\r\n\r\n") + 4).startsWith("HTTP/1.1 "), got.constData());
    }
    QVERIFY(!got.contains("event: reading"));
}

void TestWebHttpServer::hundredStreamsGetEveryReading()
{
    constexpr int kStreams = 100;
    std::vector<std::unique_ptr<HttpConnection>> streams;
    for (int i = 0; i < kStreams; ++i) {
        streams.push_back(std::make_unique<HttpConnection>(port()));
        streams.back()->send(httpRequest("GET", "/api/events",
                                         {"Host: 127.0.0.1", "Authorization: Bearer " + kToken}));
    }
    HttpConnection::waitUntil([this] { return m_server->streams() == kStreams; });
    QCOMPARE(m_server->streams(), kStreams);
    m_bench->emitReading(3);
    // Each has the four supplies it was greeted with, then the reading.
    for (auto &stream : streams) {
        const QByteArray got = stream->readUntil(
            [](const QByteArray &b) { return b.count("event: reading\ndata: ") >= 5; });
        QVERIFY(got.startsWith("HTTP/1.1 200 OK\r\n"));
        QVERIFY(got.contains("Content-Type: text/event-stream\r\n"));
        QCOMPARE(got.count("event: reading\ndata: "), 5);
        QVERIFY(got.endsWith("data: {\"address\":3,\"name\":\"address\"}\n\n"));
    }
    QCOMPARE(m_server->stats().dropped, 0);
}

void TestWebHttpServer::aClientThatNeverReadsIsDropped()
{
    HttpConnection reader(port());
    HttpConnection sleeper(port());
    // The sleeper's socket takes nothing from the system once a byte waits.
    sleeper.socket().setReadBufferSize(1);
    sleeper.socket().setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4096);
    for (HttpConnection *c : {&reader, &sleeper}) {
        c->send(httpRequest("GET", "/api/events",
                            {"Host: 127.0.0.1", "Authorization: Bearer " + kToken}));
    }
    HttpConnection::waitUntil([this] { return m_server->streams() == 2; });
    QCOMPARE(m_server->streams(), 2);
    // Readings of 8 KiB each: the sleeper's bytes pile up until its bound.
    m_bench->m_name = QString(8 * 1024, QLatin1Char('n'));
    constexpr int kReadings = 2000;
    int sent = 0;
    while (sent < kReadings) {
        m_bench->emitReading(1);
        ++sent;
        if (sent % 5 == 0) {
            reader.readUntil([](const QByteArray &) { return true; }, 0);
            QTest::qWait(1);
        }
    }
    HttpConnection::waitUntil([this] { return m_server->stats().dropped == 1; });
    QCOMPARE(m_server->stats().dropped, 1);
    QCOMPARE(m_server->streams(), 1);
    // The reader had every one of them.
    const QByteArray got = reader.readUntil(
        [](const QByteArray &b) { return b.count("event: reading\n") >= 4 + kReadings; });
    QCOMPARE(got.count("event: reading\n"), 4 + kReadings);
}

void TestWebHttpServer::recordIsServedWhole()
{
    QTemporaryDir folder;
    QFile file(folder.filePath(QStringLiteral("record.csv")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    QByteArray rows = "time,elapsed_s,address\n";
    for (int i = 0; i < 40000; ++i) {
        rows += "2026-01-01T00:00:00.000+00:00," + QByteArray::number(i) + ",1\n";
    }
    file.write(rows);
    file.close();
    m_bench->record = file.fileName();
    HttpConnection connection(port());
    connection.send(httpRequest("GET", "/api/record.csv",
                                {"Host: 127.0.0.1", "Authorization: Bearer " + kToken}));
    const HttpResponse response = connection.next();
    QCOMPARE(response.status, 200);
    QVERIFY(response.headers.value("content-type").startsWith("text/csv"));
    QCOMPARE(response.body.size(), rows.size());
    QVERIFY(response.body == rows);
    // The connection serves on after it.
    connection.send(httpRequest("GET", "/api/supplies",
                                {"Host: 127.0.0.1", "Authorization: Bearer " + kToken}));
    QCOMPARE(connection.next().status, 200);
}

void TestWebHttpServer::tokens_data()
{
    QTest::addColumn<QByteArray>("token");
    QTest::addColumn<bool>("taken");
    QTest::newRow("16 plain characters") << QByteArray("abcdefgh-_.~1234") << true;
    QTest::newRow("15 characters") << QByteArray("abcdefghijklmno") << false;
    QTest::newRow("a semicolon") << QByteArray("abcdefghijklmnop;") << false;
    QTest::newRow("a quote") << QByteArray("abcdefghijklmnop\"") << false;
    QTest::newRow("a space") << QByteArray("abcdefgh ijklmnop") << false;
    QTest::newRow("made here") << web::randomToken() << true;
}

void TestWebHttpServer::tokens()
{
    QFETCH(QByteArray, token);
    QFETCH(bool, taken);
    QCOMPARE(web::tokenRefusal(token).isEmpty(), taken);
    QVERIFY(web::sameToken(token, token));
    QVERIFY(!web::sameToken(token.left(token.size() - 1), token));
    QVERIFY(!web::sameToken(QByteArray(), QByteArray()));
    if (QTest::currentDataTag() == QLatin1String("made here")) {
        QCOMPARE(token.size(), 32); // 128 bits
        QVERIFY(web::randomToken() != token);
    }
}

QTEST_GUILESS_MAIN(TestWebHttpServer)
#include "tst_web_httpserver.moc"
