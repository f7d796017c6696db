// The publisher against a real mosquitto broker on a loopback port.

#include "publish/discovery.h"
#include "publish/mqtturl.h"
#include "publish/publisher.h"
#include "support/broker.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTcpServer>
#include <QTest>

#include <mutex>

using publish::Publisher;
using publish::PublisherSettings;
using testsupport::Broker;
using testsupport::Subscriber;

namespace {

constexpr int kWaitMs = Broker::kWaitMs;
const QString kPrefix = QStringLiteral("vantel/bench/COM1");
const QString kStatus = kPrefix + QStringLiteral("/status");

QString readingTopic(int address)
{
    return QStringLiteral("%1/%2/reading").arg(kPrefix).arg(address);
}

// Warnings come from the network thread.
class Warnings {
public:
    Publisher::Warn sink()
    {
        return [this](const QString &text) {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_lines << text;
        };
    }
    QStringList lines()
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }

private:
    std::mutex m_mutex;
    QStringList m_lines;
};

PublisherSettings settingsFor(const QString &url)
{
    QString error;
    PublisherSettings settings;
    settings.url = publish::parseMqttUrl(url, error).value();
    settings.topics.prefix = kPrefix;
    settings.addresses = {1, 3};
    return settings;
}

QList<QByteArray> numbers(int from, int to)
{
    QList<QByteArray> list;
    for (int i = from; i < to; ++i) {
        list << QByteArray::number(i);
    }
    return list;
}

// Every number in `expected` arrived, first arrivals in order; QoS 1 may
// deliver one that was in flight when the connection broke twice.
bool inOrder(const QList<QByteArray> &got, const QList<QByteArray> &expected)
{
    QList<QByteArray> first;
    for (const QByteArray &item : got) {
        if (!first.contains(item)) {
            first << item;
        }
    }
    return first == expected;
}

} // namespace

class TestPublish : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void urls_data();
    void urls();
    void topicPrefix();
    void publishesInOrderWithStatus();
    void willWhenKilled();
    void login_data();
    void login();
    void serverThatSpeaksNoMqtt();
    void brokerAwayMidRun();
    void brokerAbsentAtStartAndQueueBound();
    void discoveryConfigs();
    void controlDiscovery();

private:
    Broker m_broker;
};

void TestPublish::initTestCase()
{
    if (!Broker::available()) {
        QSKIP("mosquitto is not installed");
    }
    QVERIFY(m_broker.start());
}

void TestPublish::urls_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("good");
    QTest::addColumn<bool>("tls");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");

    QTest::newRow("plain") << "mqtt://broker" << true << false << ""
                           << "broker" << 1883;
    QTest::newRow("tls, user") << "mqtts://lab@broker.lan" << true << true << "lab"
                               << "broker.lan" << 8883;
    QTest::newRow("port") << "mqtt://10.0.0.5:1884" << true << false << ""
                          << "10.0.0.5" << 1884;
    QTest::newRow("ipv6") << "mqtt://[::1]:1900" << true << false << ""
                          << "::1" << 1900;
    QTest::newRow("scheme case") << "MQTTS://Broker" << true << true << ""
                                 << "broker" << 8883;
    QTest::newRow("trailing slash") << "mqtt://broker/" << true << false << ""
                                    << "broker" << 1883;
    for (const char *bad :
         {"http://broker", "tcp://broker:1883", "broker:1883", "broker", "", "mqtt://",
          "mqtt://:1883", "mqtt://lab:secret@broker", "mqtt://@broker", "mqtt://broker:0",
          "mqtt://broker:65536", "mqtt://broker:x", "mqtt://broker/topic", "mqtt://broker?a=1",
          "mqtt://broker#f", "mqtt://bro ker",
          // The password is never in the message, whatever else is wrong.
          "http://lab:secret@broker", "mqtt://lab:secret@broker:99999", "mqtt://lab:secret @broker",
          "mqtt://lab:secret/x@broker", "lab:secret@broker", "mqtt://lab:secret@@broker",
          "mqtt://lab:secret@broker/topic"}) {
        QTest::newRow(bad) << QString::fromLatin1(bad) << false << false << ""
                           << "" << 0;
    }
}

void TestPublish::urls()
{
    QFETCH(QString, url);
    QFETCH(bool, good);
    QString error;
    const std::optional<publish::MqttUrl> parsed = publish::parseMqttUrl(url, error);
    QCOMPARE(parsed.has_value(), good);
    if (!good) {
        QVERIFY(!error.isEmpty());
        QVERIFY2(!error.contains(QStringLiteral("secret")), qPrintable(error));
        return;
    }
    QTEST(parsed->tls, "tls");
    QTEST(parsed->user, "user");
    QTEST(parsed->host, "host");
    QTEST(parsed->port, "port");
}

void TestPublish::topicPrefix()
{
    QCOMPARE(publish::defaultTopicPrefix("bench3", "COM3"), QString("vantel/bench3/COM3"));
    QCOMPARE(publish::defaultTopicPrefix("a/b c+", "COM#1"), QString("vantel/a_b_c_/COM_1"));
}

void TestPublish::publishesInOrderWithStatus()
{
    Subscriber sub(m_broker, kPrefix + QStringLiteral("/#"));
    QVERIFY(sub.start());
    Warnings warnings;
    Publisher publisher(settingsFor(m_broker.url()), warnings.sink());
    QString error;
    QVERIFY2(publisher.start(error), qPrintable(error));
    QVERIFY(sub.waitFor(kStatus, 1));
    QCOMPARE(testsupport::retained(m_broker, kStatus), QByteArray("online"));

    for (const QByteArray &n : numbers(0, 200)) {
        publisher.publishReading(n.toInt() % 2 ? 3 : 1, n);
    }
    publisher.finish(std::chrono::seconds(2));
    QVERIFY(sub.waitFor(kStatus, 2));
    QVERIFY(sub.waitFor(readingTopic(1), 100));
    QVERIFY(sub.waitFor(readingTopic(3), 100));
    QList<QByteArray> all;
    for (const auto &message : sub.messages()) {
        if (message.first.endsWith(QStringLiteral("/reading"))) {
            all << message.second;
        }
    }
    QCOMPARE(all, numbers(0, 200));
    QCOMPARE(sub.payloads(kStatus), (QList<QByteArray>{"online", "offline"}));
    QCOMPARE(testsupport::retained(m_broker, kStatus), QByteArray("offline"));
    QCOMPARE(publisher.counts().published, 200u);
    QCOMPARE(publisher.counts().dropped, 0u);
    QCOMPARE(publisher.counts().reconnects, 0u);
    QCOMPARE(warnings.lines(), QStringList());
}

void TestPublish::willWhenKilled()
{
    const QString prefix = kPrefix + QStringLiteral("-killed");
    Subscriber sub(m_broker, prefix + QStringLiteral("/#"));
    QVERIFY(sub.start());
    QProcess helper;
    helper.start(QStringLiteral(VANTEL_PUBLISH_HELPER), {m_broker.url(), prefix});
    QVERIFY(sub.waitFor(prefix + QStringLiteral("/1/reading"), 3));
    helper.kill();
    QVERIFY(helper.waitForFinished(kWaitMs));
    QVERIFY(sub.waitFor(prefix + QStringLiteral("/status"), 2));
    QCOMPARE(sub.payloads(prefix + QStringLiteral("/status")),
             (QList<QByteArray>{"online", "offline"}));
}

void TestPublish::login_data()
{
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("right password") << "s3cret" << true;
    QTest::newRow("wrong password") << "guess" << false;
    QTest::newRow("no password") << "" << false;
}

void TestPublish::login()
{
    QFETCH(QString, password);
    QFETCH(bool, accepted);
    Broker broker;
    broker.requireLogin("lab", "s3cret");
    QVERIFY(broker.start());
    Warnings warnings;
    PublisherSettings settings = settingsFor(broker.url("lab"));
    settings.password = password;
    Publisher publisher(settings, warnings.sink());
    QString error;
    QVERIFY(publisher.start(error));
    if (accepted) {
        QTRY_VERIFY_WITH_TIMEOUT(publisher.connected(), kWaitMs);
        publisher.publishReading(1, "1");
        publisher.finish(std::chrono::seconds(2));
        QCOMPARE(publisher.counts().published, 1u);
        QCOMPARE(warnings.lines(), QStringList());
        return;
    }
    // Said once, in words, however often the connection is retried.
    QTRY_COMPARE_WITH_TIMEOUT(warnings.lines().size(), 1, kWaitMs);
    QCOMPARE(
        warnings.lines().first(),
        QString("MQTT broker refused the login for user lab: not authorised; the log goes on"));
    for (int i = 0; i < 25; ++i) {
        publisher.publishReading(1, "1");
        QTest::qWait(100);
    }
    QCOMPARE(warnings.lines().size(), 1);
    QVERIFY(!publisher.connected());
}

// A port that takes the connection and never answers the login (a TLS port
// addressed as mqtt://, another server): said once, as a refused login is.
void TestPublish::serverThatSpeaksNoMqtt()
{
    QTcpServer silent; // the kernel completes the handshake; nothing is ever read
    QVERIFY(silent.listen(QHostAddress::LocalHost));
    int attempts = 0; // connections made to it, each kept open and never answered
    connect(&silent, &QTcpServer::newConnection, this, [&silent, &attempts] {
        while (silent.nextPendingConnection() != nullptr) {
            ++attempts;
        }
    });
    Warnings warnings;
    PublisherSettings settings =
        settingsFor(QStringLiteral("mqtt://127.0.0.1:%1").arg(silent.serverPort()));
    settings.answerWait = std::chrono::milliseconds(300);
    Publisher publisher(settings, warnings.sink());
    QString error;
    QVERIFY(publisher.start(error));
    QTRY_COMPARE_WITH_TIMEOUT(warnings.lines().size(), 1, kWaitMs);
    QVERIFY2(warnings.lines().first().contains(QStringLiteral("gave no MQTT answer")),
             qPrintable(warnings.lines().first()));
    // It keeps trying, and says so only once.
    QTRY_VERIFY_WITH_TIMEOUT(attempts >= 3, kWaitMs);
    QCOMPARE(warnings.lines().size(), 1);
    QVERIFY(!publisher.connected());
}

// The broker goes away for 3 s (the relay in front of it closes): readings wait
// and go out in order when it is back, after one reconnection.
void TestPublish::brokerAwayMidRun()
{
    Subscriber sub(m_broker, readingTopic(1));
    QVERIFY(sub.start());
    testsupport::Relay relay(m_broker);
    QVERIFY(relay.listen());
    Warnings warnings;
    Publisher publisher(settingsFor(relay.url()), warnings.sink());
    QString error;
    QVERIFY(publisher.start(error));
    QTRY_VERIFY_WITH_TIMEOUT(publisher.connected(), kWaitMs);

    int next = 0;
    auto publishFor = [&](int ms) {
        for (int elapsed = 0; elapsed < ms; elapsed += 50, ++next) {
            publisher.publishReading(1, QByteArray::number(next));
            QTest::qWait(50);
        }
    };
    publishFor(1000);
    relay.close();
    publishFor(3000);
    QVERIFY(relay.listen());
    publishFor(1000);
    // The relay works in this thread: everything has to be through before finish() waits.
    // A reading caught in flight when the relay closed may arrive twice (at least once
    // is what QoS 1 promises), so wait for the last one rather than for a count.
    const QByteArray last = QByteArray::number(next - 1);
    QTRY_VERIFY_WITH_TIMEOUT(sub.payloads(readingTopic(1)).contains(last), 35000);
    QVERIFY2(inOrder(sub.payloads(readingTopic(1)), numbers(0, next)),
             sub.payloads(readingTopic(1)).join(' ').constData());
    QTRY_COMPARE_WITH_TIMEOUT(publisher.counts().published, quint64(next), kWaitMs);
    publisher.finish(std::chrono::seconds(2));
    QCOMPARE(publisher.counts().reconnects, 1u);
    QCOMPARE(publisher.counts().dropped, 0u);
    QCOMPARE(warnings.lines().size(), 1);
    QVERIFY2(warnings.lines().first().contains("lost"), qPrintable(warnings.lines().first()));
}

// Nobody listens at first: said once; the oldest readings beyond the queue's
// bound are dropped and counted, the rest go out once the broker is there.
void TestPublish::brokerAbsentAtStartAndQueueBound()
{
    Subscriber sub(m_broker, readingTopic(1));
    QVERIFY(sub.start());
    testsupport::Relay relay(m_broker);
    QVERIFY(relay.listen());
    const QString url = relay.url();
    relay.close();
    PublisherSettings settings = settingsFor(url);
    settings.queueLimit = 10;
    Warnings warnings;
    Publisher publisher(settings, warnings.sink());
    QString error;
    QVERIFY(publisher.start(error));
    for (const QByteArray &n : numbers(0, 25)) {
        publisher.publishReading(1, n);
    }
    QTRY_COMPARE_WITH_TIMEOUT(warnings.lines().size(), 1, kWaitMs);
    QVERIFY2(warnings.lines().first().contains("not reachable"),
             qPrintable(warnings.lines().first()));
    QCOMPARE(publisher.counts().dropped, 15u);
    QVERIFY(relay.listen());
    QTRY_VERIFY_WITH_TIMEOUT(publisher.connected(), 35000);
    QVERIFY(sub.waitFor(readingTopic(1), 10));
    QCOMPARE(sub.payloads(readingTopic(1)), numbers(15, 25));
    QTRY_COMPARE_WITH_TIMEOUT(publisher.counts().published, 10u, kWaitMs);
    publisher.finish(std::chrono::seconds(2));
    QCOMPARE(publisher.counts().reconnects, 0u);
    QCOMPARE(warnings.lines().size(), 1);
}

void TestPublish::discoveryConfigs()
{
    struct Expected {
        const char *key;
        const char *unit;
        const char *deviceClass; // empty: none
        const char *stateClass;
    };
    const Expected expected[] = {{"v", "V", "voltage", "measurement"},
                                 {"a", "A", "current", "measurement"},
                                 {"w", "W", "power", "measurement"},
                                 {"wh", "Wh", "energy", "total_increasing"},
                                 {"ah", "Ah", "", "total_increasing"}};
    Subscriber sub(m_broker, QStringLiteral("homeassistant/#"));
    QVERIFY(sub.start());
    PublisherSettings settings = settingsFor(m_broker.url());
    settings.discovery = true;
    Publisher publisher(settings, {});
    QString error;
    QVERIFY(publisher.start(error));
    // The probe, 6 configs per address, and without control the empty configs
    // that take 3 controls per address and the bench's button away.
    QTRY_COMPARE_WITH_TIMEOUT(sub.messages().size(), 1 + 2 * 6 + 2 * 3 + 1, kWaitMs);
    publisher.finish(std::chrono::seconds(2));

    QMap<QString, QJsonObject> configs;
    for (const auto &message : sub.messages().mid(1)) {
        // mosquitto_sub -v shows an empty payload as (null).
        if (message.second.isEmpty() || message.second == "(null)") {
            QVERIFY2(message.first.contains("/number/") || message.first.contains("/switch/") ||
                         message.first.contains("/button/"),
                     qPrintable(message.first));
            continue;
        }
        QJsonParseError parseError;
        const QJsonDocument json = QJsonDocument::fromJson(message.second, &parseError);
        QVERIFY2(json.isObject(), qPrintable(parseError.errorString()));
        configs.insert(message.first, json.object());
        QCOMPARE(testsupport::retained(m_broker, message.first), message.second);
    }
    QSet<QString> devices;
    for (const int address : {1, 3}) {
        for (const Expected &e : expected) {
            const QString id = QStringLiteral("vantel_bench_COM1_%1_%2").arg(address).arg(e.key);
            const QJsonObject c =
                configs.value(QStringLiteral("homeassistant/sensor/%1/config").arg(id));
            QCOMPARE(c.value("unique_id").toString(), id);
            QCOMPARE(c.value("state_topic").toString(), readingTopic(address));
            QCOMPARE(c.value("value_template").toString(),
                     QStringLiteral("{{ value_json.%1 }}").arg(e.key));
            QCOMPARE(c.value("unit_of_measurement").toString(), QString(e.unit));
            QCOMPARE(c.value("device_class").toString(), QString(e.deviceClass));
            QCOMPARE(c.contains("device_class"), *e.deviceClass != 0);
            QCOMPARE(c.value("state_class").toString(), QString(e.stateClass));
            QCOMPARE(c.value("availability_topic").toString(), kStatus);
            devices << c.value("device").toObject().value("identifiers").toArray().at(0).toString();
        }
        const QJsonObject output = configs.value(
            QStringLiteral("homeassistant/binary_sensor/vantel_bench_COM1_%1_output/config")
                .arg(address));
        QCOMPARE(output.value("state_topic").toString(), readingTopic(address));
        QCOMPARE(output.value("availability_topic").toString(), kStatus);
        QVERIFY(output.value("value_template").toString().contains("value_json.output"));
    }
    QCOMPARE(devices.size(), 2); // one device per address
}

// The controls' configs carry what Home Assistant's MQTT number, switch and
// button platforms need: a command topic each, the number's range, step and
// mode, the switch's payloads and states read from the readings, availability
// on the bench's status; without control the same topics are emptied.
void TestPublish::controlDiscovery()
{
    publish::Topics topics{kPrefix};
    const QList<publish::RetainedMessage> controls = publish::controlConfigs(topics, 3, true);
    QCOMPARE(controls.size(), 3);
    struct Expected {
        const char *topic;
        const char *command;
        const char *state; // in value_template
        double max;
        double step;
    };
    const Expected expected[] = {
        {"homeassistant/number/vantel_bench_COM1_3_set_v/config", "/3/set/v", "value_json.set_v",
         62.0, 0.01},
        {"homeassistant/number/vantel_bench_COM1_3_set_a/config", "/3/set/a", "value_json.set_a",
         3.2, 0.001},
        {"homeassistant/switch/vantel_bench_COM1_3_switch/config", "/3/output/set",
         "value_json.output", 0, 0},
    };
    for (int i = 0; i < 3; ++i) {
        const Expected &e = expected[i];
        QCOMPARE(controls[i].topic, QString::fromLatin1(e.topic));
        const QJsonObject c = QJsonDocument::fromJson(controls[i].payload).object();
        QCOMPARE(c.value("command_topic").toString(), kPrefix + QLatin1String(e.command));
        QCOMPARE(c.value("state_topic").toString(), readingTopic(3));
        QVERIFY(c.value("value_template").toString().contains(QLatin1String(e.state)));
        QCOMPARE(c.value("availability_topic").toString(), kStatus);
        QVERIFY(!c.value("unique_id").toString().isEmpty());
        QCOMPARE(c.value("qos").toInt(), 1);
        if (e.max > 0) {
            QCOMPARE(c.value("min").toDouble(-1), 0.0);
            QCOMPARE(c.value("max").toDouble(), e.max);
            QCOMPARE(c.value("step").toDouble(), e.step);
            QCOMPARE(c.value("mode").toString(), QStringLiteral("box"));
        } else {
            // The states come from the reading, not from the last command.
            QCOMPARE(c.value("payload_on").toString(), QStringLiteral("ON"));
            QCOMPARE(c.value("payload_off").toString(), QStringLiteral("OFF"));
            QCOMPARE(c.value("state_on").toString(), QStringLiteral("ON"));
            QCOMPARE(c.value("state_off").toString(), QStringLiteral("OFF"));
            QVERIFY(!c.contains("optimistic"));
        }
    }
    const publish::RetainedMessage button = publish::benchControlConfig(topics, true);
    QCOMPARE(button.topic, QStringLiteral("homeassistant/button/vantel_bench_COM1_all_off/config"));
    const QJsonObject b = QJsonDocument::fromJson(button.payload).object();
    QCOMPARE(b.value("command_topic").toString(), kPrefix + QStringLiteral("/all-off"));
    QVERIFY(!b.value("payload_press").toString().isEmpty());
    QCOMPARE(b.value("availability_topic").toString(), kStatus);

    const QList<publish::RetainedMessage> retracted = publish::controlConfigs(topics, 3, false);
    QCOMPARE(retracted.size(), 3);
    for (int i = 0; i < 3; ++i) {
        QCOMPARE(retracted[i].topic, controls[i].topic);
        QVERIFY(retracted[i].payload.isEmpty());
    }
    QVERIFY(publish::benchControlConfig(topics, false).payload.isEmpty());
}

QTEST_GUILESS_MAIN(TestPublish)
#include "tst_publish.moc"
