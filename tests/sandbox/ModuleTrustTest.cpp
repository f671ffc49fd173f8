// Whom the effects module's loader trusts: the group of one's own by the accounts it is given, and
// the read of a module that must not change under it.

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <variant>
#include <vector>

#include "ModuleTrust.h"

namespace fs = std::filesystem;

namespace {

// Accounts as a test writes them.
struct TAccounts final : TAccountDatabase {
    // No value stands for a list that could not be read to its end, which is not the same as an
    // empty list; both lists start that way until a test fills them.
    std::optional<std::vector<TGroupLine>> GroupLines;
    std::optional<std::vector<TUserLine>> UserLines;
    // There is no optional here: a shadow file that cannot be read looks just like one without
    // lines, and a row below expects the group to stay ana's own then.
    std::vector<TShadowGroupLine> ShadowLines;

    std::optional<std::vector<TGroupLine>> Groups() const override { return GroupLines; }
    std::optional<std::vector<TUserLine>> Users() const override { return UserLines; }
    std::vector<TShadowGroupLine> ShadowGroups() const override { return ShadowLines; }
};

constexpr uid_t kAna = 1000;
constexpr gid_t kAnaGroup = 1000;

// ana (1000) and bob (1001), each with a group of their own as Debian makes them, and "users".
TAccounts Debian()
{
    TAccounts accounts;
    // The rows below change these entries by position, so the order must stay: ana is at 1 among
    // the users and at 2 among the groups.
    accounts.UserLines = std::vector<TUserLine> { { "root", 0, 0 }, { "ana", kAna, kAnaGroup }, { "bob", 1001, 1001 } };
    accounts.GroupLines = std::vector<TGroupLine> { { "root", 0, "x", {} }, { "users", 100, "x", {} }, { "ana", kAnaGroup, "x", {} },
        { "bob", 1001, "x", {} } };
    // The "users" group has no shadow line, so positions differ from those in GroupLines: ana's
    // line is at 1 here, bob's at 2. Neither "!" nor "*" is a hash that a password could match.
    accounts.ShadowLines = { { "root", "*", {}, {} }, { "ana", "!", {}, {} }, { "bob", "!", {}, {} } };
    return accounts;
}

// Each row makes one change to the accounts of Debian() and asks PrivateGroupOf again. A group
// counts as the owner's own only if the owner is in it, by primary group or by listing, and nobody
// else is in it or can get in.
TEST(PrivateGroupTest, AGroupIsTheOwnersOwnOnlyWhenNobodyElseIsInItOrCanJoinIt)
{
    struct Row {
        const char* what;
        // Left empty where the accounts stay as they are; the loop tests for that, as calling an
        // empty std::function throws.
        std::function<void(TAccounts&)> change;
        bool own;
        // These defaults let most rows end at the expected answer; only those about another group
        // or owner name both.
        gid_t group = kAnaGroup;
        uid_t owner = kAna;
    };
    const Row rows[] = {
        { "ana's group, as Debian makes it", {}, true },
        { "ana's group, listing her too", [](TAccounts& a) { a.GroupLines->at(2).Members = { "ana" }; }, true },
        { "a group of no members", [](TAccounts& a) { a.UserLines->at(1).Group = 100; }, false },
        { "a group ana is only listed in", [](TAccounts& a) {
             // Moving her primary group to 100 leaves the listing on the next line as her only tie
             // to group 1000; the row before shows that without it the answer is false.
             a.UserLines->at(1).Group = 100;
             a.GroupLines->at(2).Members = { "ana" };
         },
            true },
        { "listing another user", [](TAccounts& a) { a.GroupLines->at(2).Members = { "ana", "bob" }; }, false },
        { "another user's primary group too", [](TAccounts& a) { a.UserLines->push_back({ "carl", 1002, kAnaGroup }); }, false },
        // groupadd -o -g 1000 team; gpasswd -a bob team
        { "a second line of its gid listing another user",
            [](TAccounts& a) { a.GroupLines->push_back({ "team", kAnaGroup, "x", { "bob" } }); }, false },
        { "a second line of its gid listing ana alone", [](TAccounts& a) { a.GroupLines->push_back({ "team", kAnaGroup, "x", { "ana" } }); },
            true },
        { "another user listed in the shadow file only", [](TAccounts& a) { a.ShadowLines[1].Members = { "bob" }; }, false },
        { "another user administering it in the shadow file", [](TAccounts& a) { a.ShadowLines[1].Administrators = { "bob" }; }, false },
        { "the shadow line of a second line of its gid listing another user",
            [](TAccounts& a) {
                // The new group line names nobody itself. Shadow lines carry no gid, so bob is
                // found only by going from gid 1000 to each line that has it, and from there by
                // name to the shadow line "team".
                a.GroupLines->push_back({ "team", kAnaGroup, "x", {} });
                a.ShadowLines.push_back({ "team", "!", {}, { "bob" } });
            },
            false },
        { "bob's shadow line listing ana", [](TAccounts& a) { a.ShadowLines[2].Members = { "ana" }; }, true },
        { "a shadow file that cannot be read", [](TAccounts& a) { a.ShadowLines.clear(); }, true },
        { "a password in the shadow file anyone knowing it joins by",
            [](TAccounts& a) { a.ShadowLines[1].Password = "$y$j9T$salt$hash"; }, false },
        { "a password in the group file", [](TAccounts& a) { a.GroupLines->at(2).Password = "$y$j9T$salt$hash"; }, false },
        { "an empty password, which lets in only members", [](TAccounts& a) { a.ShadowLines[1].Password = ""; }, true },
        { "a member the user list does not know", [](TAccounts& a) { a.GroupLines->at(2).Members = { "ana", "ghost" }; }, false },
        { "a gid the group list does not know", [](TAccounts& a) { a.GroupLines->erase(a.GroupLines->begin() + 2); }, false },
        { "a group list that cannot be read to its end", [](TAccounts& a) { a.GroupLines.reset(); }, false },
        { "a user list that cannot be read to its end", [](TAccounts& a) { a.UserLines.reset(); }, false },
        // Another name of uid 0 is root.
        { "root's group listing toor", [](TAccounts& a) {
             // toor's primary group is 100, so the listing alone ties him to group 0. The answer
             // is true only if members are compared by uid and not by name.
             a.UserLines->push_back({ "toor", 0, 100 });
             a.GroupLines->at(0).Members = { "toor" };
         },
            true, 0, 0 },
        { "bob's group is not ana's", {}, false, 1001, kAna },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Built anew for each row, since a change alters the lists in place and would otherwise
        // carry over into the next row.
        TAccounts accounts = Debian();
        if (row.change)
            row.change(accounts);
        EXPECT_EQ(PrivateGroupOf(row.group, row.owner, accounts), row.own);
    }
}

// The same file is judged under different accounts and modes. With 0775 the group may write, so
// the answer hangs on who is in group 1000: false while it is ana alone, true once bob is listed.
TEST(PrivateGroupTest, WritableByTheOwnersOwnGroupIsWritableByNobodyElse)
{
    struct stat status {};
    status.st_uid = kAna;
    status.st_gid = kAnaGroup;
    status.st_mode = S_IFREG | 0775;
    TAccounts accounts = Debian();
    EXPECT_FALSE(WritableByOthers(status, accounts));
    // Neither the file's mode nor its gid changes here; a second group line with gid 1000 is
    // enough to turn the answer.
    accounts.GroupLines->push_back({ "team", kAnaGroup, "x", { "bob" } });
    EXPECT_TRUE(WritableByOthers(status, accounts));
    // In 0757 the group has no write bit but everyone else has, so even ana's private group does
    // not help.
    status.st_mode = S_IFREG | 0757;
    EXPECT_TRUE(WritableByOthers(status, Debian()));
}

// Splits a colon-separated account file into fields, leaving out blank lines, comments and the +
// and - entries of NIS compatibility, which name no local account. A file that cannot be opened
// gives no lines.
std::vector<std::vector<std::string>> Lines(const char* path)
{
    std::vector<std::vector<std::string>> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#' || line[0] == '+' || line[0] == '-')
            continue;
        std::vector<std::string> fields;
        std::stringstream fieldsIn(line);
        // getline yields nothing after a final colon, so "users:x:100:" gives three fields and not
        // four; callers must check the size before they read the last one.
        for (std::string field; std::getline(fieldsIn, field, ':');)
            fields.push_back(field);
        lines.push_back(fields);
    }
    return lines;
}

// An empty list gives no names, not one empty name, so it equals the empty Members of a group
// without any.
std::vector<std::string> Split(const std::string& list)
{
    std::vector<std::string> names;
    std::stringstream in(list);
    for (std::string name; std::getline(in, name, ',');)
        names.push_back(name);
    return names;
}

// The system's reader gives every line of the files (read here only, never written), with every
// member, and a second line of one gid as a line of its own.
TEST(SystemAccountsTest, EveryLineOfTheFilesIsRead)
{
    const std::optional<std::vector<TGroupLine>> groups = SystemAccounts().Groups();
    const std::optional<std::vector<TUserLine>> users = SystemAccounts().Users();
    // Both lists are dereferenced below, so the test must stop here if either is missing.
    ASSERT_TRUE(groups && users);
    for (const std::vector<std::string>& fields : Lines("/etc/group")) {
        ASSERT_GE(fields.size(), 3u);
        SCOPED_TRACE(fields[0]);
        // Looked up by name, as two lines may share a gid and a search by gid could stop at the
        // wrong one.
        const auto found = std::find_if(groups->begin(), groups->end(), [&](const TGroupLine& line) { return line.Name == fields[0]; });
        ASSERT_NE(found, groups->end());
        EXPECT_EQ(found->Id, static_cast<gid_t>(std::stoul(fields[2])));
        // The vectors are compared in order, so members must come in the order the file has them.
        // A missing fourth field means no members.
        EXPECT_EQ(found->Members, Split(fields.size() > 3 ? fields[3] : ""));
    }
    for (const std::vector<std::string>& fields : Lines("/etc/passwd")) {
        ASSERT_GE(fields.size(), 4u);
        SCOPED_TRACE(fields[0]);
        const auto found = std::find_if(users->begin(), users->end(), [&](const TUserLine& line) { return line.Name == fields[0]; });
        ASSERT_NE(found, users->end());
        EXPECT_EQ(found->Id, static_cast<uid_t>(std::stoul(fields[2])));
        EXPECT_EQ(found->Group, static_cast<gid_t>(std::stoul(fields[3])));
    }
    // The shadow file is root's: as root every line of it is seen, else none may be.
    const std::vector<TShadowGroupLine> shadow = SystemAccounts().ShadowGroups();
    // Where the file is absent or unreadable the test ends here as passed, with groups and users
    // already checked.
    if (::access("/etc/gshadow", R_OK) != 0)
        return;
    for (const std::vector<std::string>& fields : Lines("/etc/gshadow")) {
        SCOPED_TRACE(fields[0]);
        const auto found = std::find_if(shadow.begin(), shadow.end(), [&](const TShadowGroupLine& line) { return line.Name == fields[0]; });
        ASSERT_NE(found, shadow.end());
        // A line such as "root:*::" splits into three fields, the third empty: no administrators,
        // and no members by the check below.
        EXPECT_EQ(found->Administrators, Split(fields.size() > 2 ? fields[2] : ""));
        EXPECT_EQ(found->Members, Split(fields.size() > 3 ? fields[3] : ""));
    }
}

// What ReadWhole gives is the file as fstat described it before the read: a file that grows,
// shrinks or is rewritten in between is refused, for what was read may be half of each.
TEST(ReadWholeTest, AFileThatChangesAfterItIsDescribedIsRefused)
{
    // The process id keeps test runs going on at the same time from writing to each other's file.
    const fs::path path = fs::temp_directory_path() / ("piaskownica-read-whole-" + std::to_string(::getpid()));
    const std::string bytes(10000, 'a');
    struct Row {
        const char* what;
        // Runs between fstat and ReadWhole. It may work through the descriptor or through the
        // path, as both lead to the same file.
        std::function<void(int descriptor)> change;
    };
    const Row rows[] = {
        { "unchanged", {} },
        { "grown", [&](int) { std::ofstream(path, std::ios::binary | std::ios::app) << "more"; } },
        { "cut short", [&](int) { fs::resize_file(path, 4000); } },
        // A new modification time alone, as the coarse clock may give a rewrite the same one.
        { "rewritten at the same size", [&](int descriptor) {
             // pwrite leaves the descriptor's offset where it was, and one byte written over
             // another keeps the size at 10000, so size alone cannot give this change away.
             ASSERT_EQ(::pwrite(descriptor, "b", 1, 0), 1);
             // The first entry is the access time, left alone by UTIME_OMIT; the second sets the
             // modification time to a fixed moment long past, which cannot equal the one fstat has
             // just seen.
             struct timespec times[2] = { { 0, UTIME_OMIT }, { 1234567890, 0 } };
             ASSERT_EQ(::futimens(descriptor, times), 0);
         } },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Brings the file back to its 10000 bytes after the row before. The temporary stream
        // closes at the end of the statement, so all of it is written before the file is opened
        // and described.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
        // Opened for writing as well, since the last row writes through this descriptor.
        const int descriptor = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(descriptor, 0);
        struct stat status;
        ASSERT_EQ(::fstat(descriptor, &status), 0);
        if (row.change)
            row.change(descriptor);
        const auto read = ReadWhole(descriptor, status);
        ::close(descriptor);
        // The row without a change is the one that must succeed, and its bytes must come back
        // complete and in order.
        if (!row.change) {
            ASSERT_TRUE(std::holds_alternative<std::vector<unsigned char>>(read));
            EXPECT_EQ(std::string(std::get<0>(read).begin(), std::get<0>(read).end()), bytes);
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<TModuleRefusal>(read));
        // Growing, shrinking and rewriting all give the same fault and the same message.
        EXPECT_EQ(std::get<TModuleRefusal>(read).first, TEffectsFault::Truncated);
        EXPECT_EQ(std::get<TModuleRefusal>(read).second, "it changed while it was read: is it still being built?");
    }
    fs::remove(path);
}

} // namespace
