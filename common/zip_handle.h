// Owning handles of libzip's archives and members, shared by the readers of
// firmware packages of both programs. Header-only; the user links libzip.
#pragma once

#include <zip.h>

#include <memory>
#include <string>

namespace fleetdesk {

struct ZipArchiveCloser {
    // Read-only archives: nothing to write back, so the archive is discarded.
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
using ZipArchivePtr = std::unique_ptr<zip_t, ZipArchiveCloser>;

struct ZipMemberCloser {
    void operator()(zip_file_t* member) const { zip_fclose(member); }
};
using ZipMemberPtr = std::unique_ptr<zip_file_t, ZipMemberCloser>;

// Opens the archive at `path` read-only; null with libzip's error code
// (ZIP_ER_NOZIP: the file is no ZIP archive, ZIP_ER_NOENT, ZIP_ER_OPEN, ...)
// in `error`. An empty file is no archive. `password`, unless empty, decrypts
// every encrypted member.
inline ZipArchivePtr OpenZipArchive(const std::string& path, const std::string& password,
                                    int* error) {
    int code = ZIP_ER_OK;
    ZipArchivePtr archive(zip_open(path.c_str(), ZIP_RDONLY, &code));
    if (!archive) {
        *error = code;
        return archive;
    }
    if (!password.empty() && zip_set_default_password(archive.get(), password.c_str()) != 0) {
        *error = ZIP_ER_MEMORY;
        return nullptr;
    }
    *error = ZIP_ER_OK;
    return archive;
}

}  // namespace fleetdesk
