// SampleStagedInstall: the framework's staged install with the sample's own
// steps: it refuses while the earlier installation's server runs, writes the
// administrator, encoder and monitor accounts, and adds the file of the
// passwords that an unattended run generated. An upgrade gives every account
// the password the run holds, generated or not, as a first install does.
//
// The installer outlives the object. See StagedInstall for the run.
#ifndef EXAMPLE_SETUP_SAMPLESTAGEDINSTALL_H_
#define EXAMPLE_SETUP_SAMPLESTAGEDINSTALL_H_

#include <string>
#include <vector>

#include "installer/StagedInstall.h"

class SampleInstaller;

class SampleStagedInstall : public StagedInstall {
 public:
  explicit SampleStagedInstall(SampleInstaller* pInstaller);

 protected:
  // -1 (shown) while the Admin port of the earlier installation's config is
  // in use.
  int BeforeStaging() override;
  // "adm_b_db", "enc_b_db" and "mon_b_db", each with its realm.
  std::vector<Account> Accounts() override;
  // "generated-passwords.txt" (mode 0600) in an unattended run that
  // generated passwords.
  int StageFiles(const std::string& szTree) override;

 private:
  SampleInstaller* m_pSample;
};

#endif  // EXAMPLE_SETUP_SAMPLESTAGEDINSTALL_H_
