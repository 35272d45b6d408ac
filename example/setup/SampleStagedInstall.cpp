/*
 * Fits the sample's server check, accounts and password file into the framework's staged install
 * by forwarding to the SampleInstaller. The hooks read its fields when called, so
 * SampleInstaller::Install sets the generated flags before Run.
 */
#include "example/setup/SampleStagedInstall.h"

#include "example/setup/SampleInstaller.h"

SampleStagedInstall::SampleStagedInstall(SampleInstaller* pInstaller)
    : StagedInstall(pInstaller), m_pSample(pInstaller) {
  // Every run writes the passwords it holds, generated ones too, and tells
  // them (generated-passwords.txt, the closing lines).
  KeepPasswordsOnUpgrade(0);
}

int SampleStagedInstall::BeforeStaging() { return m_pSample->CheckEarlierServerStopped(); }

std::vector<StagedInstall::Account> SampleStagedInstall::Accounts() {
  const SampleInstaller* s = m_pSample;
  // Building a std::string from a null pointer is undefined, so an unset field becomes "".
  auto text = [](const char* sz) { return std::string(sz != nullptr ? sz : ""); };
  return {
      {"adm_b_db", text(s->m_szAdminUserID), text(s->m_szAdminPassword), text(s->m_szAdminRealm)},
      {"enc_b_db", text(s->m_szEncoderUserID), text(s->m_szEncoderPassword),
       text(s->m_szEncoderRealm)},
      {"mon_b_db", text(s->m_szMonitorUserID), text(s->m_szMonitorPassword),
       text(s->m_szMonitorRealm)},
  };
}

int SampleStagedInstall::StageFiles(const std::string& szTree) {
  return m_pSample->WriteGeneratedPasswords(szTree);
}
