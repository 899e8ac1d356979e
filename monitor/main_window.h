#pragma once

#include "device_identity.h"

#include <nlohmann/json.hpp>

#include <QString>
#include <QSystemTrayIcon>

#include <atomic>
#include <memory>

class FloatingWindow;
class QMenu;

// The tray object: icon and menu, the polling thread and the current device,
// the MES lookup, and the handling of a device change. Its members are
// defined across main_window*.cpp, one file per concern.
class MainWindow : public QSystemTrayIcon {
    Q_OBJECT

signals:
    void signal_on_current_device_changed(int device_type, QString device_id);

public:
    MainWindow(const QString& app_name, const QString& app_version);
    ~MainWindow() override;

    void init();
    void exit();
    static void exit_cleanup();

    DeviceIdentity current_device() const;
    void set_current_device(const DeviceIdentity& value);

    static QString get_barcode();
    static QString get_chip_id();
    static QString get_chip_id_usb();

    void update_device();

    // One signed MES call; returns the answer's "data" member. Its failures
    // are MesErrors, whose text() is shown to the operator; the HTTP client's
    // protocol and decoding errors pass unchanged.
    static nlohmann::ordered_json hvd_api_fetch(const QString& url, const QString& app_type, const QString& app_code,
                                                const QString& app_sign, const nlohmann::ordered_json& data);
    // The product record: MAIN_BARCODE, DID, CHIP_ID, FW_VER, MODEL, COLOR.
    // Static: it needs no tray object, only the MES settings.
    static nlohmann::ordered_json lookup_info_from_mes(const QString& code);

public slots:
    void on_current_device_changed(int device_type, QString device_id);

public:
    void run_task();

    QString app_name;
    QString app_version;
    std::atomic<bool> running{false};
    FloatingWindow* floating_window = nullptr;
    DeviceIdentity current_device_no_connection;
    DeviceIdentity current_device_property;
    std::unique_ptr<QMenu> tray_menu;

private:
    void start_polling();
    void stop_polling();

    // State shared with the detached polling thread (main_window_polling.cpp).
    struct PollingState;
    std::shared_ptr<PollingState> polling_;
};
