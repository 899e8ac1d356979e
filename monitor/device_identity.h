#pragma once

#include <QString>

// What the polling thread found: 0 none, 1 USB serial, 2 fastboot serial,
// 3 adb main-board barcode; the identifier is empty for type 0.
struct DeviceIdentity {
    int device_type = 0;
    QString device_id;

    friend bool operator==(const DeviceIdentity& a, const DeviceIdentity& b)
    {
        return a.device_type == b.device_type && a.device_id == b.device_id;
    }
    friend bool operator!=(const DeviceIdentity& a, const DeviceIdentity& b) { return !(a == b); }
};
