// IUnknown: the base interface of the component model that the product's
// objects follow, with its identifier record and result codes.
//
// An object offering several interfaces derives from one interface class for
// each; every interface's table of virtual operations begins with the three
// below, in this order. References are counted: AddRef adds one, Release
// drops one and the object goes when none is left. An interface pointer is
// never deleted directly, hence the protected, non-virtual destructor, which
// keeps the table's first slot for QueryInterface.
#ifndef COMMON_IUNKNOWN_H_
#define COMMON_IUNKNOWN_H_

#include <stdint.h>

// Result of an interface operation: 0 or more succeeded, negative failed.
typedef int32_t HRESULT;
constexpr HRESULT S_OK = 0;
constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);  // no such interface

// An interface identifier: 16 bytes in the usual layout of a 32-bit word, two
// 16-bit words and eight bytes. Identifiers are compared by value, never by
// address.
struct IID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
static_assert(sizeof(IID) == 16, "an interface identifier is 16 bytes");

class IUnknown {
 public:
  // Stores in *ppvObj the object's interface for riid, with a reference added,
  // and returns S_OK; stores null and returns E_NOINTERFACE when the object
  // has no such interface.
  virtual HRESULT QueryInterface(const IID& riid, void** ppvObj) = 0;
  // Adds one reference; returns the new count (for diagnostics only).
  virtual uint32_t AddRef() = 0;
  // Drops one reference, releasing the object with the last; returns the new
  // count (for diagnostics only).
  virtual uint32_t Release() = 0;

 protected:
  ~IUnknown() = default;
};

#endif  // COMMON_IUNKNOWN_H_
