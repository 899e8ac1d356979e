#include "main_window.h"

#include <stdexcept>

// MES client.

nlohmann::ordered_json MainWindow::hvd_api_fetch(const QString&, const QString&, const QString&, const QString&,
                                                 const nlohmann::ordered_json&)
{
    throw std::runtime_error("Failed to get data from the server.");
}

nlohmann::ordered_json MainWindow::lookup_info_from_mes(const QString& code)
{
    return hvd_api_fetch({}, {}, {}, {}, nlohmann::ordered_json::object({{"chipId", code.toStdString()}}));
}
