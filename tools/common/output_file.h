// Where a command-line tool's output goes: a file taken whole or not at all, a device, a fifo
// or standard output.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tessera {

// One output of a tool. A regular file, or a name not yet taken, is written through a temporary
// file beside it, and takes the name only on commit(): a failure, an early return or a signal that
// ends the tool leaves neither a partial file nor a temporary one. The temporary file has no name
// at all where the file system allows it (so not even SIGKILL leaves it behind), and otherwise a
// fresh hidden name created exclusively. A replaced file keeps its permissions and, where the
// writer may give them, its owner and group. Nothing is ever renamed over what is not a regular
// file: standard output ("-"), a character device and a fifo are written in place; a symbolic link
// is followed and its target treated by these rules (a link to nothing is refused); a directory, a
// block device and a socket are refused. Every error is one line naming the output. Main thread
// only.
class OutputFile {
public:
    OutputFile() = default;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile();  // an output not committed is discarded

    bool open(const std::string& path, std::string& error);
    bool write(const void* data, std::size_t size, std::string& error);
    // Finishes the output: a temporary file is closed and renamed to the output's name.
    bool commit(std::string& error);
    // Removes the temporary file, if any; an output written in place keeps what it got.
    void discard();

    int descriptor() const { return fd_; }
    // Written in place (standard output, a device, a fifo), with no temporary file.
    bool inPlace() const { return temporary_.empty() && !unnamed_; }
    // Whether the output can seek back, as a file header written last needs.
    bool seekable() const;
    const std::string& name() const { return name_; }

private:
    std::string name_;       // as the user gave it, for messages
    std::string target_;     // the file that takes the output: a link's target for a link
    std::string temporary_;  // the temporary file's name; empty when unnamed or written in place
    std::string folder_;     // the target's folder ("" or ending in '/') and its own name
    std::string base_;
    bool unnamed_ = false;  // fd_ is an unnamed file, linked in by commit()
    int fd_ = -1;
    bool closeFd_ = false;
};

// Writes bytes to path (or standard output for "-") whole, or not at all.
bool writeOutputFile(const std::string& path, std::string_view bytes, std::string& error);

}  // namespace tessera
