// The settings sheet over the installed devlink, run in the test's own process: a machine
// with its devices, the user's actions written to the drive file before the sheet runs,
// and the journal, state dump and hive it leaves.
#ifndef TESTS_BRISKSCANUI_SHEETFIXTURE_H
#define TESTS_BRISKSCANUI_SHEETFIXTURE_H

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bpcontrols.h"
#include "bpui.h"
#include "joblist.h"
#include "leakcheck.h"
#include "machine.h"
#include "quickscan.h"

namespace clienttest {

using briskscanui::DeviceConnection;
using briskscanui::QuickScanApp;
using briskscanui::QuickScanUi;

constexpr char kTwain[] = "Orvel Copperline/Pro TWAIN Scanner";
constexpr char kLantorWia[] = "Orvel Lantor 7740MFP WIA";
constexpr char kLantorTwain[] = "Orvel Lantor 7740MFP TWAIN";

inline std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

class Sheet : public LeakChecked {
protected:
    void SetUp() override {
        LeakChecked::SetUp();
        BpResetMessageBoxes();
    }
    void TearDown() override {
        if (DeviceConnection* c = DeviceConnection::Existing()) {
            c->UnsubscribeEvents();
            c->CloseConnection();
        }
        briskscanui::JobList::Destroy();
        QuickScanUi::Destroy();
        QuickScanApp::Destroy();
        m_.reset();
        BpResetMessageBoxes();
        LeakChecked::TearDown();
    }
    void make(const std::string& name, const std::vector<DeviceSpec>& devices, const std::string& profile = "alice") {
        m_.reset();  // its end clears the machine's settings
        m_ = std::make_unique<Machine>(name, devices, profile);
        std::ofstream(m_->machine_file, std::ios::app) << "version 5.1.2600\n";
        for (const auto& d : devices) fs::create_directories(m_->filing(d.key) / "alice_OrvelPC" / "Documents");
        ASSERT_NE(QuickScanApp::Instance(), nullptr);
        ASSERT_NE(QuickScanUi::Instance(), nullptr);
        // Set, the pause event ends the device search's waits at once.
        ASSERT_TRUE(SetEvent(DeviceConnection::Instance()->wait_event()));
        ASSERT_EQ(DeviceConnection::Instance()->Connect(), S_OK);
        char path[4096];
        ASSERT_TRUE(BpUiFilePath(0, ".ui", path, sizeof path));
        journal_ = path;
        ASSERT_TRUE(BpUiFilePath(0, ".drive", path, sizeof path));
        drive_ = path;
        ASSERT_TRUE(BpUiFilePath(0, ".state", path, sizeof path));
        state_ = path;
        fs::create_directories(fs::path(journal_).parent_path());
    }
    // Runs the sheet with the user's actions, the last of which closes it.
    void run_sheet(const std::vector<std::string>& actions) {
        {
            std::ofstream d(drive_, std::ios::app);
            for (const auto& a : actions) d << a << "\n";
            d << "button ok\n";
        }
        briskscanui::ShowSettingsSheet(QuickScanUi::Existing());
    }
    std::vector<std::string> journal_lines(const std::string& start) const {
        std::vector<std::string> out;
        for (const auto& l : lines_of(journal_))
            if (l.rfind(start, 0) == 0) out.push_back(l);
        return out;
    }
    std::string state() const {
        std::ifstream in(state_);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::string hive_text(const std::string& user = "alice") const {
        std::ifstream in(m_->root / "Users" / user / "NTUSER.DAT");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::unique_ptr<Machine> m_;
    std::string journal_, drive_, state_;
};

}  // namespace clienttest

#endif
