/*
 * Writes small Option.ini files, loads the database option from them and compares its connection
 * string, including for a file that does not exist.
 */
#include "settings/DoorlockDbOptionUnit.h"
#include "TempFolder.h"

#include <gtest/gtest.h>

namespace {

TEST(DoorlockDbOptionTest, TheConnectionStringIsReadByTheIniRulesAndEmptyWhenAbsent) {
    struct TCase {
        const char* File;
        const char* Expected;
    };
    // In the second row the outer double quotes go and the inner single ones stay. In the last,
    // the key stands under another section and so does not count.
    const TCase cases[] = {
        {"[DoorlockDb]\r\nConnectionString=host=db1 dbname=hotel user=desk\r\n",
         "host=db1 dbname=hotel user=desk"},
        {"[doorlockdb]\r\nconnectionstring = \"host='db 1' dbname=hotel\"  \r\n", "host='db 1' dbname=hotel"},
        {"[DoorlockDb]\r\nConnectionString=\r\n", ""},
        {"[DoorlockOption]\r\nConnectionString=host=db1\r\n", ""},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.File);
        // A new folder for each case, so no file is left over from the one before.
        TTempFolder folder;
        WriteFileBytes(folder.Path() / "Option.ini", c.File);
        TDoorlockDbOption option(folder.Folder() + "Option.ini");
        option.LoadFromFile();
        EXPECT_EQ(option.ConnectionString, c.Expected);
    }
    // Loading from a missing file must not throw; it leaves the string empty.
    TDoorlockDbOption missing("/nonexistent/Option.ini");
    missing.LoadFromFile();
    EXPECT_EQ(missing.ConnectionString, "");
}

} // namespace
