#include "common/QIFind.h"

#include <string.h>

namespace {

// By value as four words: the identifiers may be copies at any address, and
// memcpy reads them whatever their alignment.
bool SameIID(const IID* a, const IID* b) {
  uint32_t wa[4], wb[4];
  memcpy(wa, a, sizeof wa);
  memcpy(wb, b, sizeof wb);
  return wa[0] == wb[0] && wa[1] == wb[1] && wa[2] == wb[2] && wa[3] == wb[3];
}

}  // namespace

HRESULT QIFind(const QITableEntry* pTable, uint32_t nEntries, const IID* piid,
               IUnknown** ppInterface) {
  for (uint32_t i = 0; i < nEntries; ++i) {
    if (!SameIID(pTable[i].piid, piid)) continue;
    *ppInterface = pTable[i].pInterface;
    if (*ppInterface == nullptr) return E_NOINTERFACE;
    (*ppInterface)->AddRef();
    return S_OK;
  }
  *ppInterface = nullptr;
  return E_NOINTERFACE;
}
