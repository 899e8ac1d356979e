#include "main_window.h"

#include "mes_error.h"
#include "support/http_request.h"
#include "support/json_writer.h"
#include "support/settings.h"
#include "support/signing.h"
#include "support/white_space.h"

#include <string>

// MES client: one signed call per request, two calls per lookup.

namespace {

using nlohmann::ordered_json;

// The MES's own message: a text as it stands, any other value as JSON text.
std::string message_text(const ordered_json& message)
{
    return message.is_string() ? message.get<std::string>() : write_json(message);
}

// A member the lookup needs; its absence fails with the name in quotes.
const ordered_json& member(const ordered_json& object, const char* name)
{
    const auto found = object.find(name);
    if (found == object.end())
        throw MesError(std::string("'") + name + "'");
    return *found;
}

// Returns its own argument by reference, so callers keep the result in a named variable for as
// long as they use the record.
const ordered_json& record(const ordered_json& result)
{
    if (!result.is_object())
        throw MesError("The MES returned no record.");
    return result;
}

QString mes_endpoint()
{
    return QStringLiteral("http://") + settings::mes_host() + QLatin1Char(':') + settings::mes_port() +
           QStringLiteral("/itf/api");
}

}  // namespace

ordered_json MainWindow::hvd_api_fetch(const QString& url, const QString& app_type, const QString& app_code,
                                       const QString& app_sign, const ordered_json& data)
{
    // Taken once, because the token is computed over the same time that is sent in the body.
    const QString date_timestamp = get_date_timestamp();
    const std::string send_data = write_json(data);
    const QString token = calculate_md5(QString::fromStdString(send_data) + app_sign + date_timestamp);

    ordered_json body = ordered_json::object();
    body["type"] = app_type.toStdString();
    body["code"] = app_code.toStdString();
    body["sign"] = app_sign.toStdString();
    body["time"] = date_timestamp.toStdString();
    // The parameters travel as a JSON text inside the JSON body, not as a nested object. The token
    // was computed over exactly this string, so serializing the data a second time in another form
    // would break the match.
    body["param"] = send_data;
    body["token"] = token.toStdString();

    std::optional<ordered_json> answer;
    try {
        answer = HTTPRequest::post(url, std::nullopt, body,
                                   {{QStringLiteral("Content-Type"), QStringLiteral("application/json")}}, 1.5)
                     .json();
    } catch (const TimeoutError&) {
        throw MesError("Access timeout.");
    } catch (const ConnectionError&) {
        throw MesError("Failed to get data from the server.");
    }
    if (!answer || !answer->is_object())
        throw MesError("Failed to obtain data.");

    // A non-empty "info" wins over "error", which is read only when "info" is absent or empty.
    // Whatever is chosen, if not empty, means failure, even when "data" is present.
    ordered_json message = nullptr;
    const auto info = answer->find("info");
    if (info != answer->end() && !is_empty_json(*info)) {
        message = *info;
    } else {
        const auto error = answer->find("error");
        if (error != answer->end())
            message = *error;
    }
    if (!is_empty_json(message))
        throw MesError(message_text(message));
    return member(*answer, "data");
}

ordered_json MainWindow::lookup_info_from_mes(const QString& code)
{
    const QString request_path = mes_endpoint();
    const QString request_info = QStringLiteral("rar51GetBsInfoByQrCode");
    const QString request_area = QStringLiteral("rar51Area");
    const QString request_code = QStringLiteral("RAR51");
    const QString request_sign = settings::mes_signing_key();
    if (request_sign.isEmpty())
        throw MesError("The MES signing key is not configured (REDIVOVOD_MES_SIGNING_KEY).");

    const QString identifier = strip_white_space(code);
    const int length = identifier.toUcs4().size();
    const char* query = length == 38 ? "barcode" : length == 14 ? "deviceId" : "chipId";

    const ordered_json first_result = hvd_api_fetch(request_path, request_info, request_code, request_sign,
                                                    ordered_json::object({{query, identifier.toStdString()}}));
    const ordered_json& first = record(first_result);
    const ordered_json second_result = hvd_api_fetch(request_path, request_area, request_code, request_sign,
                                                     ordered_json::object({{"qrCode", member(first, "qrCode")}}));
    const ordered_json& second = record(second_result);

    ordered_json merged = first;
    for (const char* name : {"model", "color", "region", "localization"})
        merged[name] = member(second, name);

    ordered_json product = ordered_json::object();
    product["MAIN_BARCODE"] = member(merged, "qrCode");
    product["DID"] = member(merged, "deviceId");
    product["CHIP_ID"] = member(merged, "chipId");
    product["FW_VER"] = member(merged, "firmwareVersion1");
    product["MODEL"] = member(merged, "model");
    product["COLOR"] = member(merged, "color");
    return product;
}
