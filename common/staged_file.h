// StagedFile: a file that appears under its final name only once it is
// complete, and never over another file.
//
// The content is written under a temporary name in the final name's folder
// (".fleetdesk-XXXXXX.part": hidden, and not a ".cnf", so that no reader
// takes an unfinished file for a backup), created with O_EXCL (which also
// refuses any symbolic link at the name) and mode 0600. Publish then gives
// the file its final name with an exclusive link (link(), or renameat2 with
// RENAME_NOREPLACE on a file system without hard links): a name that is
// taken, even by a dangling symbolic link, is never followed nor replaced,
// and the next counted name is tried instead. Two processes publishing at
// once therefore never end up with one name.
//
// A staged file that is not published is removed when the object goes
// away; a process killed meanwhile leaves only its temporary name.
//
// Threads: one object belongs to one thread.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

namespace fleetdesk {

// The `number`-th name of `wanted`: 1 (or less) is `wanted` itself; n >= 2
// inserts "(n)" before a ".cnf" ending, or appends it to a name without one.
// A `wanted` that already carries a counter before ".cnf" ("x(3).cnf")
// counts on from that counter's base ("x(4).cnf" for 4).
std::string CountedName(const std::string& wanted, int number);

// The counter a name carries before its ".cnf" ending (1 when none).
int CounterOf(const std::string& name);

class StagedFile {
  public:
    // Creates the temporary file in the folder of `wanted`. Null on failure,
    // with `error` set to the errno (ENAMETOOLONG when the final name itself
    // is longer than the folder's file system allows, so that the content
    // is not fetched for a name that can never be published).
    static std::unique_ptr<StagedFile> Create(const std::string& wanted, int& error);
    ~StagedFile();
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;

    // Where the content goes. The writer may remove the file on failure;
    // Publish then fails with ENOENT.
    const std::string& temp_path() const { return temp_; }
    const std::string& wanted() const { return wanted_; }

    // Gives the complete file its final name: `wanted`, or the first counted
    // name after it that is free at this moment. The published path, or
    // empty with `error` set to the errno (the temporary file is removed
    // then too).
    std::string Publish(int& error);

  private:
    StagedFile(std::string wanted, std::string temp, int fd);
    // True while temp_ still names the file this object created.
    bool StillOurs() const;
    void Remove();

    const std::string wanted_;
    const std::string temp_;
    int fd_ = -1;  // kept open to recognise the file at temp_
    bool done_ = false;
};

}  // namespace fleetdesk
