// One MES lookup (both signed POSTs) against the MES stand-in on loopback,
// against libcurl's easy interface making the same two POSTs to the same
// server in the same run, one new connection per request on both sides.
// Reports the medians and their ratio (aim: 1.1 or less).
// Usage: bench_mes [--lookups N]   (other options are ignored)

#include "mes_standin.h"
#include "monitor/main_window.h"
#include "support/json_writer.h"
#include "support/settings.h"
#include "support/signing.h"

#include <curl/curl.h>

#include <QByteArray>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

const char* const kKey = "00112233445566778899AABBCCDDEEFF";
const char* const kChipId = "CHIP0000000000AB";

// Takes a copy because it sorts. The list must not be empty; with an even count the upper of the
// two middle values is returned, so 1, 2, 3, 10 gives 3.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double ms_since(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// libcurl may deliver one answer in several pieces, so each is appended. Returning less than size
// * count would make libcurl abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* out)
{
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// The same two signed requests, sent with libcurl.
class CurlLookup {
public:
    explicit CurlLookup(std::string url) : url_(std::move(url)), curl_(curl_easy_init())
    {
        headers_ = curl_slist_append(headers_, "Content-Type: application/json");
        // A header name without a value removes the header, so libcurl does not wait for a "100
        // Continue" before sending a larger body.
        headers_ = curl_slist_append(headers_, "Expect:");
        curl_easy_setopt(curl_, CURLOPT_URL, url_.c_str());
        curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
        // libcurl copies string options such as this one, so the temporary may end with the
        // statement.
        curl_easy_setopt(curl_, CURLOPT_USERAGENT, settings::user_agent().toUtf8().constData());
        // Together these two options give every request a connection of its own: none is taken
        // from the cache and none is put back.
        curl_easy_setopt(curl_, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(curl_, CURLOPT_FORBID_REUSE, 1L);
        curl_easy_setopt(curl_, CURLOPT_CONNECTTIMEOUT_MS, 1500L);
        // The asterisk matches every host, so proxy variables in the environment cannot divert the
        // loopback requests.
        curl_easy_setopt(curl_, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, collect);
    }
    ~CurlLookup()
    {
        // The handle refers to the header list without owning it, so both are released here.
        curl_slist_free_all(headers_);
        curl_easy_cleanup(curl_);
    }

    // The second request needs the qrCode from the first answer, so the two run strictly in turn.
    // With the records in main the result is QR-0001 and KVR71460001.
    ordered_json lookup(const std::string& id)
    {
        const ordered_json first = call("rar51GetBsInfoByQrCode", {{"chipId", id}});
        const ordered_json second = call("rar51Area", {{"qrCode", first.at("qrCode")}});
        return {{"MAIN_BARCODE", first.at("qrCode")}, {"MODEL", second.at("model")}};
    }

private:
    ordered_json call(const char* type, const ordered_json& param)
    {
        const std::string time = get_date_timestamp().toStdString();
        // The same text is hashed into the token and sent as a string in `param`. Serialising it
        // again could change bytes that the token covers.
        const std::string param_text = write_json(param);
        const std::string token = calculate_md5(QString::fromStdString(param_text + kKey + time)).toStdString();
        const std::string body = write_json(ordered_json{{"type", type},
                                                         {"code", "RAR51"},
                                                         {"sign", kKey},
                                                         {"time", time},
                                                         {"param", param_text},
                                                         {"token", token}});
        std::string answer;
        // libcurl keeps only the pointer to the body, so `body` has to live until the transfer is
        // done. The same holds for `answer`.
        curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
        curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &answer);
        const CURLcode code = curl_easy_perform(curl_);
        if (code != CURLE_OK)
            throw std::runtime_error(curl_easy_strerror(code));
        const ordered_json parsed = ordered_json::parse(answer);
        // A non-empty "info" is treated as a refusal and becomes an exception; a missing field
        // makes at() throw as well.
        if (!parsed.at("info").get<std::string>().empty())
            throw std::runtime_error(parsed.at("info").get<std::string>());
        return parsed.at("data");
    }

    std::string url_;
    CURL* curl_;
    curl_slist* headers_ = nullptr;
};

}  // namespace

int main(int argc, char** argv)
{
    int lookups = 300;
    for (int i = 1; i + 1 < argc; ++i) {
        // The value is consumed along with the option. Text that is not a number reads as 0 and is
        // raised to 1, so the medians have at least one value.
        if (std::string(argv[i]) == "--lookups")
            lookups = std::max(1, std::atoi(argv[++i]));
    }

    const ordered_json records = {
        {kChipId,
         {{"first",
           {{"data",
             {{"qrCode", "QR-0001"},
              {"deviceId", "DID00000000001"},
              {"chipId", kChipId},
              {"firmwareVersion1", "FW1"}}}}},
          {"second",
           {{"data", {{"model", "KVR71460001"}, {"color", "Black"}, {"region", "EU"}, {"localization", "de"}}}}}}}};
    MesStandin standin(kKey, records);
    // Set before the first lookup, which is given nothing but the chip id.
    qputenv("REDIVOVOD_MES_HOST", "127.0.0.1");
    qputenv("REDIVOVOD_MES_PORT", QByteArray::number(standin.port()));
    qputenv("REDIVOVOD_MES_SIGNING_KEY", kKey);

    curl_global_init(CURL_GLOBAL_DEFAULT);
    double ratio = 0;
    {
        // The block ends the curl handle's life before curl_global_cleanup runs.
        CurlLookup curl(standin.url());
        // These 20 rounds are not timed, so first-use costs stay out of the medians.
        for (int i = 0; i < 20; ++i) {  // warm-up
            MainWindow::lookup_info_from_mes(QString::fromLatin1(kChipId));
            curl.lookup(kChipId);
        }
        std::vector<double> ours, theirs;
        // Both sides take turns within one round, so a change in machine load affects them alike.
        for (int i = 0; i < lookups; ++i) {
            auto start = Clock::now();
            MainWindow::lookup_info_from_mes(QString::fromLatin1(kChipId));
            ours.push_back(ms_since(start));
            start = Clock::now();
            curl.lookup(kChipId);
            theirs.push_back(ms_since(start));
        }
        // Above 1 means our lookup is slower: 1.2 ms against 1.0 ms gives 1.20. The ratio is only
        // printed and does not affect the exit code.
        ratio = median(ours) / median(theirs);
        std::printf(
            "MES lookup, two POSTs on loopback, %d lookups: median %.3f ms, libcurl %.3f ms, ratio %.2f "
            "(aim <= 1.1)\n",
            lookups, median(ours), median(theirs), ratio);
    }
    curl_global_cleanup();
    // Timings of refused requests would mean little, so the first recorded problem is printed and
    // makes the run fail.
    for (const MesStandin::Call& call : standin.calls()) {
        if (!call.problem.empty()) {
            std::fprintf(stderr, "refused request: %s\n", call.problem.c_str());
            return 1;
        }
    }
    return 0;
}
