// A product home laid out in a temporary folder, as the management agent's
// installation would have it:
//
//   <home>/admin/errormessage.txt   the engine message file of this build
//   <home>/agent/                   agent.conf, result and cancel pipes
//   <home>/log/                     agent error logs
//
// The folder is removed (without following symbolic links) when the holder
// goes out of scope, unless KV_KEEP_TEMP is set in the environment or Keep()
// was called; both are meant for looking at a failed test's leftovers.
#pragma once

#include <string>
#include <sys/types.h>

class TempHome {
public:
    // Makes a fresh home under $TMPDIR (or /tmp).  strTag becomes part of the
    // folder's name.  With bWithMessages FALSE the admin/ folder stays empty
    // (for tests of a missing message file).  Throws std::runtime_error when
    // the folder cannot be made or the message file cannot be copied.
    explicit TempHome(const std::string &strTag = "home", bool bWithMessages = true);
    // Uses an existing (or new) folder as the home: makes admin/, agent/ and
    // log/ when missing and copies the message file when admin/ lacks one.
    // Such a home is never removed.
    static TempHome AtPath(const std::string &strPath);
    TempHome(TempHome &&other) noexcept;
    ~TempHome();
    TempHome(const TempHome &) = delete;
    TempHome &operator=(const TempHome &) = delete;

    // Absolute path of the home, without a trailing slash.
    const std::string &Path() const { return m_strPath; }
    // Path() + "/" + strRel.
    std::string Join(const std::string &strRel) const;

    bool Exists(const std::string &strRel) const;
    // The whole file's bytes; "" when it cannot be read.
    std::string Read(const std::string &strRel) const;
    // Writes the bytes, making missing parent folders; throws on failure.
    void Write(const std::string &strRel, const std::string &strBytes, mode_t mode = 0600) const;
    // Removes a file or an empty folder below the home; no error when missing.
    void Remove(const std::string &strRel) const;
    // The mode bits (07777) of a file below the home, or -1.
    int Mode(const std::string &strRel) const;

    void Keep() { m_bKeep = true; }

private:
    struct AdoptTag {};
    explicit TempHome(AdoptTag) {}
    void make_layout(bool bWithMessages);

    std::string m_strPath;
    bool m_bKeep = false;
};

// Removes a folder tree without following symbolic links.  TRUE when the tree
// is gone afterwards.
bool TempRemoveTree(const std::string &strPath);
// Reads a whole file; "" when it cannot be read.
std::string TempReadFile(const std::string &strPath);
