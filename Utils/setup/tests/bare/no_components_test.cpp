// The setup's parts in a program that carries no components file: every text empty, every number
// 0, the temporary copy gone.
#include "setup_fixture.h"

#include "quor_components.h"
#include "quor_version.h"

namespace
{

using NoComponents = SetupMachine;

TEST_F(NoComponents, EveryTextIsEmptyAndEveryNumberZero)
{
    CQuorComponents components;
    EXPECT_TRUE(components.m_strFullVersion.IsEmpty());
    EXPECT_TRUE(components.m_strDrvVersion.IsEmpty());
    EXPECT_TRUE(components.m_strUninstall.IsEmpty());
    EXPECT_TRUE(components.m_arrFiles.empty());
    EXPECT_TRUE(components.m_arrLinks.empty());
    EXPECT_EQ(components.m_dwSetupVersion, 0u);
    EXPECT_EQ(components.m_dwSetupBuild, 0u);
    EXPECT_EQ(components.m_dwSetupDrvVersion, 0u);
    // The setup then stands as 0.0.0 against whatever is installed.
    EXPECT_EQ(compareQuorVersionNumber(components.m_dwSetupVersion, parseVersion(L"V2.0.0001")), -1);

    // Nothing to extract: no file is written, and the empty temporary copy is gone.
    EXPECT_FALSE(components.extractComponentsFile(L"C:\\components.ini"));
    EXPECT_FALSE(std::filesystem::exists(c() / "components.ini"));
    for (const auto &entry : std::filesystem::recursive_directory_iterator(c()))
        EXPECT_EQ(entry.path().filename().string().rfind("qvx", 0), std::string::npos) << entry.path();
}

} // namespace
