// What a desktop reads of a program, for the end-to-end tests.
//
// desktop_standin bus
//   On the session bus of DBUS_SESSION_BUS_ADDRESS the notification-area
//   host (StatusNotifierWatcher) and the service that names the
//   accessibility bus of A11Y_BUS_ADDRESS; there the registry that a screen
//   reader uses. Prints "ready" once they are there, then
//   "tooltip <text>" and "menu-entry <text>" lines and "tray-end" for a tray
//   icon that registers, and "a11y <depth> <role>|<name>" lines and
//   "a11y-end" for the windows of a program that joins accessibility, read
//   once they hold a push button.
//
// desktop_standin message-icon <X window id>
//   Prints "icon <kind>" for each standard message-box icon (Information,
//   Warning, Critical, Question) of this Qt style that the window shows,
//   then "icon-end".

#include <QApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QScreen>
#include <QStyle>
#include <QTimer>

#include <cstdio>
#include <functional>

namespace {

void print(const QString& line)
{
    std::fputs((line + QLatin1Char('\n')).toUtf8().constData(), stdout);
    std::fflush(stdout);
}

const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");
const QString kAccessible = QStringLiteral("org.a11y.atspi.Accessible");
const QString kRootPath = QStringLiteral("/org/a11y/atspi/accessible/root");

// Answers every call on one object path through `answer`, which gives the
// reply's arguments.
class StandIn : public QDBusVirtualObject {
public:
    using Answer = std::function<QVariantList(const QDBusMessage&)>;
    // `interfaces`: introspection data, for callers that look before they call.
    explicit StandIn(Answer answer, QString interfaces = {})
        : answer_(std::move(answer)), interfaces_(std::move(interfaces))
    {
    }
    QString introspect(const QString&) const override { return interfaces_; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override
    {
        if (message.interface() == QLatin1String("org.freedesktop.DBus.Introspectable"))
            connection.send(message.createReply(QStringLiteral("<node>%1</node>").arg(interfaces_)));
        else
            connection.send(message.createReply(answer_(message)));
        return true;
    }

private:
    Answer answer_;
    QString interfaces_;
};

bool is_property_get(const QDBusMessage& m) { return m.interface() == kProperties && m.member() == QLatin1String("Get"); }
QString property_name(const QDBusMessage& m) { return m.arguments().value(1).toString(); }
QVariantList variant(const QVariant& value) { return {QVariant::fromValue(QDBusVariant(value))}; }

QDBusConnection a11y_bus() { return QDBusConnection(QStringLiteral("a11y")); }

QDBusMessage call(const QDBusConnection& bus, const QString& service, const QString& path, const QString& interface,
                  const QString& member, const QVariantList& args = {})
{
    QDBusMessage m = QDBusMessage::createMethodCall(service, path, interface, member);
    m.setArguments(args);
    // Serves calls to the stand-ins while it waits: the caller may be asking one.
    return bus.call(m, QDBus::BlockWithGui, 25000);
}

QVariant property(const QDBusConnection& bus, const QString& service, const QString& path, const QString& interface,
                  const QString& name)
{
    return qvariant_cast<QDBusVariant>(
               call(bus, service, path, kProperties, QStringLiteral("Get"), {interface, name}).arguments().value(0))
        .variant();
}

// com.canonical.dbusmenu layout: (id, properties, children).
struct MenuItem {
    QVariantMap properties;
    QList<MenuItem> children;
};

const QDBusArgument& operator>>(const QDBusArgument& arg, MenuItem& item)
{
    int id = 0;
    arg.beginStructure();
    arg >> id >> item.properties;
    arg.beginArray();
    while (!arg.atEnd()) {
        QDBusVariant child;
        arg >> child;
        MenuItem c;
        qvariant_cast<QDBusArgument>(child.variant()) >> c;
        item.children.append(c);
    }
    arg.endArray();
    arg.endStructure();
    return arg;
}

// Tries again while the item is not yet there to answer.
void read_tray_item(const QString& service, int tries_left)
{
    const QString item = QStringLiteral("org.kde.StatusNotifierItem");
    const QString path = QStringLiteral("/StatusNotifierItem");
    const QDBusConnection bus = QDBusConnection::sessionBus();
    const QVariant tooltip_value = property(bus, service, path, item, QStringLiteral("ToolTip"));
    const QVariant menu_value = property(bus, service, path, item, QStringLiteral("Menu"));
    const QString menu = qvariant_cast<QDBusObjectPath>(menu_value).path();
    const QDBusMessage layout = call(bus, service, menu, QStringLiteral("com.canonical.dbusmenu"),
                                     QStringLiteral("GetLayout"), {0, -1, QStringList()});
    if (!tooltip_value.isValid() || menu.isEmpty() || layout.type() != QDBusMessage::ReplyMessage) {
        if (tries_left > 0)
            QTimer::singleShot(200, [service, tries_left] { read_tray_item(service, tries_left - 1); });
        else
            print(QStringLiteral("tray-end"));
        return;
    }

    // ToolTip: (icon name, icon pixmaps, title, text).
    const QDBusArgument tooltip = qvariant_cast<QDBusArgument>(tooltip_value);
    QString icon, title, text;
    tooltip.beginStructure();
    tooltip >> icon;
    tooltip.beginArray();
    while (!tooltip.atEnd()) {
        int width = 0, height = 0;
        QByteArray pixels;
        tooltip.beginStructure();
        tooltip >> width >> height >> pixels;
        tooltip.endStructure();
    }
    tooltip.endArray();
    tooltip >> title >> text;
    tooltip.endStructure();
    print(QStringLiteral("tooltip ") + title);

    MenuItem root;
    qvariant_cast<QDBusArgument>(layout.arguments().value(1)) >> root;
    for (const MenuItem& entry : root.children)
        print(QStringLiteral("menu-entry ") + entry.properties.value(QStringLiteral("label")).toString());
    print(QStringLiteral("tray-end"));
}

struct Accessible {
    QString service;
    QString path;
};

QList<Accessible> children(const Accessible& a)
{
    QList<Accessible> result;
    const QDBusMessage reply = call(a11y_bus(), a.service, a.path, kAccessible, QStringLiteral("GetChildren"));
    if (reply.type() != QDBusMessage::ReplyMessage)
        return result;
    const QDBusArgument arg = qvariant_cast<QDBusArgument>(reply.arguments().value(0));
    arg.beginArray();
    while (!arg.atEnd()) {
        Accessible child;
        QDBusObjectPath path;
        arg.beginStructure();
        arg >> child.service >> path;
        arg.endStructure();
        child.path = path.path();
        result.append(child);
    }
    arg.endArray();
    return result;
}

void walk(const Accessible& a, int depth, QStringList& lines)
{
    const QString role =
        call(a11y_bus(), a.service, a.path, kAccessible, QStringLiteral("GetRoleName")).arguments().value(0).toString();
    const QString name = property(a11y_bus(), a.service, a.path, kAccessible, QStringLiteral("Name")).toString();
    lines.append(QStringLiteral("a11y %1 %2|%3").arg(depth).arg(role, name));
    for (const Accessible& child : children(a))
        walk(child, depth + 1, lines);
}

// Reads the program's windows once a push button is among them.
void read_accessible_tree(const QString& service, int tries_left)
{
    QStringList lines;
    walk({service, kRootPath}, 0, lines);
    if (!lines.filter(QStringLiteral(" push button|")).isEmpty() || tries_left == 0) {
        for (const QString& line : lines)
            print(line);
        print(QStringLiteral("a11y-end"));
        return;
    }
    QTimer::singleShot(100, [service, tries_left] { read_accessible_tree(service, tries_left - 1); });
}

int run_bus()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    const QString address = qEnvironmentVariable("A11Y_BUS_ADDRESS");
    QDBusConnection a11y = QDBusConnection::connectToBus(address, QStringLiteral("a11y"));
    if (!bus.isConnected() || !a11y.isConnected()) {
        print(QStringLiteral("no session or accessibility bus"));
        return 1;
    }

    StandIn watcher([](const QDBusMessage& m) -> QVariantList {
        if (is_property_get(m)) {
            if (property_name(m) == QLatin1String("IsStatusNotifierHostRegistered"))
                return variant(true);
            if (property_name(m) == QLatin1String("ProtocolVersion"))
                return variant(0);
            return variant(QStringList());
        }
        if (m.member() == QLatin1String("RegisterStatusNotifierItem")) {
            const QString named = m.arguments().value(0).toString();
            const QString service = named.startsWith(QLatin1Char('/')) ? m.service() : named;
            QTimer::singleShot(0, [service] { read_tray_item(service, 100); });
        }
        return {};
    }, QStringLiteral(R"(<interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
</interface>)"));
    StandIn a11y_service([address](const QDBusMessage& m) -> QVariantList {
        if (m.member() == QLatin1String("GetAddress"))
            return {address};
        if (is_property_get(m))
            return variant(true);  // IsEnabled, ScreenReaderEnabled
        return {};
    });
    StandIn registry([&a11y](const QDBusMessage& m) -> QVariantList {
        if (m.member() != QLatin1String("Embed"))
            return {};
        const QString service = m.service();
        QTimer::singleShot(0, [service] { read_accessible_tree(service, 100); });
        QDBusArgument root;
        root.beginStructure();
        root << a11y.baseService() << QDBusObjectPath(kRootPath);
        root.endStructure();
        return {QVariant::fromValue(root)};
    });

    if (!bus.registerVirtualObject(QStringLiteral("/StatusNotifierWatcher"), &watcher) ||
        !bus.registerVirtualObject(QStringLiteral("/org/a11y/bus"), &a11y_service) ||
        !a11y.registerVirtualObject(kRootPath, &registry) ||
        !bus.registerService(QStringLiteral("org.kde.StatusNotifierWatcher")) ||
        !bus.registerService(QStringLiteral("org.a11y.Bus")) ||
        !a11y.registerService(QStringLiteral("org.a11y.atspi.Registry"))) {
        print(QStringLiteral("cannot serve the desktop's names"));
        return 1;
    }
    print(QStringLiteral("ready"));
    return QCoreApplication::exec();
}

// Looks for each standard icon, drawn on the window's own background.
int run_message_icon(WId window)
{
    const QImage shot = QGuiApplication::primaryScreen()->grabWindow(window).toImage().convertToFormat(QImage::Format_RGB32);
    if (shot.isNull())
        return 1;
    QStyle* style = QApplication::style();
    const int size = style->pixelMetric(QStyle::PM_MessageBoxIconSize);
    const std::pair<const char*, QStyle::StandardPixmap> kinds[] = {
        {"Information", QStyle::SP_MessageBoxInformation},
        {"Warning", QStyle::SP_MessageBoxWarning},
        {"Critical", QStyle::SP_MessageBoxCritical},
        {"Question", QStyle::SP_MessageBoxQuestion}};
    for (const auto& [kind, pixmap] : kinds) {
        QImage icon(size, size, QImage::Format_RGB32);
        icon.fill(shot.pixel(0, 0));
        QPainter(&icon).drawPixmap(0, 0, style->standardIcon(pixmap).pixmap(QSize(size, size)));
        const auto matches_at = [&](int x0, int y0) {
            for (int y = 0; y < size; ++y)
                for (int x = 0; x < size; ++x) {
                    const QRgb a = shot.pixel(x0 + x, y0 + y), b = icon.pixel(x, y);
                    if (qAbs(qRed(a) - qRed(b)) > 8 || qAbs(qGreen(a) - qGreen(b)) > 8 || qAbs(qBlue(a) - qBlue(b)) > 8)
                        return false;
                }
            return true;
        };
        bool found = false;
        for (int y = 0; !found && y + size <= shot.height(); ++y)
            for (int x = 0; !found && x + size <= shot.width(); ++x)
                found = matches_at(x, y);
        if (found)
            print(QStringLiteral("icon ") + QLatin1String(kind));
    }
    print(QStringLiteral("icon-end"));
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    const QString mode = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    if (mode == QLatin1String("bus")) {
        QCoreApplication app(argc, argv);
        return run_bus();
    }
    if (mode == QLatin1String("message-icon") && argc > 2) {
        QApplication app(argc, argv);
        return run_message_icon(static_cast<WId>(QByteArray(argv[2]).toULongLong()));
    }
    std::fputs("usage: desktop_standin bus | message-icon <window id>\n", stderr);
    return 2;
}
