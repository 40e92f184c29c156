/*
 * Carries a firmware package from disk to the unit. The archive is streamed once and its chosen
 * members are buffered; the images then go out one after another through a single CCodeUpdate,
 * whose progress and log output is routed back to this object's callbacks. Failures found while
 * opening the package are logged and returned, whereas those met in UpgradeImages also reach the
 * progress callback through Fail. Host, password and stop token have to be set before the work
 * starts.
 */
#include "fleetdesk/device/vardabox_upgrade.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <vector>

#include "fleetdesk/device/operation_log.h"
#include "fleetdesk/device/zip_reader.h"
#include "fleetdesk/vocabulary/device_types.h"

namespace fleetdesk {

namespace {
constexpr const char* kNotPackage = "Unzip Failed, This is not an QORN microcode update file: %s";
constexpr Millis kFlashWritePause{1000};  // one of the 20 one-second pauses after the main code
constexpr Millis kLogoPause{1000};
}  // namespace

// Gives each role to the first name that fits, in the order main, web, logo. A role already filled
// lets a name fall through to the next test: with "a.enc" and "b.enc.bin", index 0 becomes main
// and index 1 web, leaving logo at -1.
PackageMembers ChoosePackageMembers(const std::vector<std::string>& names) {
    PackageMembers m;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string& name = names[i];
        const int index = static_cast<int>(i);
        // Has to come first, because a checksum name such as "a.enc.md5" also contains ".enc" and
        // would otherwise be taken as the main code.
        if (name.find(".md5") != std::string::npos) {
            continue;
        }
        if (m.main < 0 && name.find(".enc") != std::string::npos) {
            m.main = index;
        } else if (m.web < 0 && name.find(".bin") != std::string::npos) {
            m.web = index;
        } else if (m.logo < 0 && name.find(".gif") != std::string::npos) {
            m.logo = index;
        }
    }
    return m;
}

CVardaBoxUpgrade::CVardaBoxUpgrade(CCodeUpdate& code_update, const Pacing& pacing)
    : code_update_(code_update), pacing_(pacing) {
    // The callback is looked up at each call, so one set after construction still takes effect,
    // and an unset one is skipped.
    code_update_.SetProgressSink([this](int value, int step) {
        if (progress_) {
            progress_(value, step);
        }
    });
    // The text goes through "%s" so that a percent sign in it is not read as a format directive.
    code_update_.SetLogSink([this](const std::string& text) { LogLine("%s", text.c_str()); });
}

void CVardaBoxUpgrade::LogLine(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string line = FormatLogLineV(LocalTimeNow(), format, args);
    va_end(args);
    if (log_) {
        log_(line);
    }
}

int CVardaBoxUpgrade::UpgradePackage(const std::string& path) {
    {
        const std::tm now = LocalTimeNow();
        char date[96] = {};
        std::strftime(date, sizeof date, "%A %d %B %Y\n", &now);
        LogLine("%s", date);
    }
    // Stream returns -1 both for a file it cannot open and for a refused archive; this probe is
    // what tells -80 from -81. It also means a missing path ends here, before Stream could try
    // path + ".zip".
    if (std::FILE* probe = std::fopen(path.c_str(), "rb")) {
        std::fclose(probe);
    } else {
        LogLine("Cannot open firmware file: %s\n", path.c_str());
        return vardabox::kErrOpenFile;
    }

    // Only the three members that are sent are kept in memory, each as it
    // streams out of the archive (within the reader's bounds).
    class Chosen : public ZipMemberVisitor {
      public:
        bool Names(const std::vector<std::string>& names) override {
            count_ = names.size();
            members_ = ChoosePackageMembers(names);
            return true;
        }
        bool Begin(int index, const std::string&) override {
            // An absent role is -1 and never equals an index. A null target makes Begin return
            // false, and Stream then calls neither Data nor End, so both can use current_
            // unchecked.
            current_ = index == members_.main   ? &main_
                       : index == members_.web  ? &web_
                       : index == members_.logo ? &logo_
                                                : nullptr;
            return current_ != nullptr;
        }
        void Data(std::span<const std::uint8_t> chunk) override {
            current_->insert(current_->end(), chunk.begin(), chunk.end());
        }
        void End(bool ok) override {
            // Drops the bytes that arrived before the failure. An unreadable logo thus counts as
            // no logo and is not sent.
            if (!ok) {
                current_->clear();
            }
        }
        std::size_t count_ = 0;
        PackageMembers members_;
        std::vector<std::uint8_t> main_, web_, logo_;

      private:
        std::vector<std::uint8_t>* current_ = nullptr;
    };
    Chosen chosen;
    CZipReader zip;
    // Below 2 covers the -1 of a failed Stream too. An archive of one ".enc" and one ".md5" passes
    // the count but fails on the missing web image.
    if (zip.Stream(path, chosen) < 2 || chosen.members_.main < 0 || chosen.members_.web < 0) {
        if (zip.refusal() != ZipRefusal::None) {
            LogLine("Firmware package refused: %s\n", ZipRefusalText(zip.refusal()).c_str());
        }
        LogLine(kNotPackage, path.c_str());
        return vardabox::kErrNotPackage;
    }
    const std::vector<std::uint8_t>& main_image = chosen.main_;
    const std::vector<std::uint8_t>& web_image = chosen.web_;
    const std::vector<std::uint8_t>& logo = chosen.logo_;
    return UpgradeImages(main_image, web_image, logo);
}

int CVardaBoxUpgrade::Fail(int code) {
    Report(code, static_cast<int>(UpgradeStep::Unknown));
    return code;
}

int CVardaBoxUpgrade::UpgradeImages(std::span<const std::uint8_t> main_image,
                                    std::span<const std::uint8_t> web_image,
                                    std::span<const std::uint8_t> logo) {
    if (!code_update_.SocketLayerStarted()) {
        LogLine("Init Winsock failed !!! \n");
        return Fail(vardabox::kErrSocketLayer);
    }
    if (code_update_.DeviceAddress().empty()) {
        LogLine("Ipaddress not set\n");
        return Fail(vardabox::kErrNoHost);
    }
    if (code_update_.Password().empty()) {
        LogLine("Password not set\n");
        return Fail(vardabox::kErrNoPassword);
    }

    Report(0, static_cast<int>(UpgradeStep::UpgradeMagaSFlash));
    // Applies to the main image alone; it is switched off again before the web pages.
    code_update_.SetEncoded(true);
    LogLine("*** Upgrade mega code ***\n");
    int rc = code_update_.Upload(main_image, vardabox::kTypeMainCode);
    if (rc < 0) {
        return FailUpload(rc);
    }

    // The unit writes the main code into its flash now; the percentage keeps
    // moving so that the operator sees the upgrade is alive.
    for (int percent = 50; percent < 70; ++percent) {
        // Sleeping before reporting puts 50 one nominal second after the upload and 69 after the
        // twentieth, just ahead of the 70 below.
        if (!pacing_.Sleep(kFlashWritePause, stop_)) {
            return Fail(err::kCancelledByUser);
        }
        Report(percent, code_update_.Stage());
    }

    Report(70, static_cast<int>(UpgradeStep::UpgradeHtml));
    code_update_.SetEncoded(false);
    LogLine("*** Upgrade html code ***\n");
    rc = code_update_.Upload(web_image, vardabox::kTypeWebPages);
    if (rc < 0) {
        return FailUpload(rc);
    }

    if (!logo.empty()) {
        if (!pacing_.Sleep(kLogoPause, stop_)) {
            return Fail(err::kCancelledByUser);
        }
        Report(99, static_cast<int>(UpgradeStep::UpgradeLogo));
        code_update_.SetEncoded(false);
        LogLine("*** Upgrade logo ***\n");
        rc = code_update_.Upload(logo, vardabox::kTypeLogo);
        if (rc < 0) {
            return FailUpload(rc);
        }
    }

    LogLine("***** Upgrade Firmware Complete *****\n");
    // Fail uses the same step, so the value tells the outcomes apart: 100 for success, negative
    // for failure.
    Report(100, static_cast<int>(UpgradeStep::Unknown));
    return 1;
}

}  // namespace fleetdesk
