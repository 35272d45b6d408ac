// QIFind over interface tables of counted test objects.
#include "common/QIFind.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "common/InterfaceIds.h"

namespace {

// An interface that counts its references and refuses requests of its own.
class Counted : public IUnknown {
 public:
  HRESULT QueryInterface(const IID&, void** ppvObj) override {
    *ppvObj = nullptr;
    return E_NOINTERFACE;
  }
  uint32_t AddRef() override { return ++refs; }
  uint32_t Release() override { return --refs; }
  uint32_t refs = 1;
};

class QIFindTest : public ::testing::Test {
 protected:
  // Two identifiers that differ in their last byte only.
  IID first_ = {0x12345678, 0x9abc, 0xdef0, {1, 2, 3, 4, 5, 6, 7, 8}};
  IID last_byte_ = {0x12345678, 0x9abc, 0xdef0, {1, 2, 3, 4, 5, 6, 7, 9}};
  Counted a_, b_;
  IUnknown* out_ = reinterpret_cast<IUnknown*>(&out_);  // anything but null
};

TEST_F(QIFindTest, FirstMatchDecides) {
  const QITableEntry table[] = {{&IID_IUnknown, &b_}, {&first_, &a_}, {&first_, &b_}};
  EXPECT_EQ(QIFind(table, 3, &first_, &out_), S_OK);
  EXPECT_EQ(out_, &a_);
  EXPECT_EQ(a_.refs, 2u);  // exactly one reference added
  EXPECT_EQ(b_.refs, 1u);
}

TEST_F(QIFindTest, NullInterfaceInFirstMatchFails) {
  const QITableEntry table[] = {{&first_, nullptr}, {&first_, &a_}};
  EXPECT_EQ(QIFind(table, 2, &first_, &out_), E_NOINTERFACE);
  EXPECT_EQ(out_, nullptr);
  EXPECT_EQ(a_.refs, 1u);
}

TEST_F(QIFindTest, EmptyCountReadsNoTable) {
  // A table pointer that must never be read.
  const QITableEntry* bogus = reinterpret_cast<const QITableEntry*>(16);
  EXPECT_EQ(QIFind(bogus, 0, &first_, &out_), E_NOINTERFACE);
  EXPECT_EQ(out_, nullptr);
}

TEST_F(QIFindTest, NoMatch) {
  // Only entries that differ, last byte included; the entry past the count
  // matches but must not be looked at.
  const QITableEntry table[] = {{&last_byte_, &a_}, {&IID_IMalloc, &a_}, {&first_, &b_}};
  EXPECT_EQ(QIFind(table, 2, &first_, &out_), E_NOINTERFACE);
  EXPECT_EQ(out_, nullptr);
  EXPECT_EQ(a_.refs, 1u);
  EXPECT_EQ(b_.refs, 1u);
  EXPECT_EQ(E_NOINTERFACE, static_cast<HRESULT>(0x80004002u));
}

TEST_F(QIFindTest, EqualIdentifiersAtDifferentAddresses) {
  // A copy at an odd address inside a byte buffer compares by value.
  unsigned char store[sizeof(IID) + 1];
  memcpy(store + 1, &first_, sizeof(IID));
  const IID* copy = reinterpret_cast<const IID*>(store + 1);
  const QITableEntry table[] = {{&IID_IUnknown, &b_}, {&first_, &a_}};
  EXPECT_EQ(QIFind(table, 2, copy, &out_), S_OK);
  EXPECT_EQ(out_, &a_);
  EXPECT_EQ(a_.refs, 2u);
}

TEST(InterfaceIdsTest, BaseValuesAndDistinctProductIds) {
  const IID unk = {0, 0, 0, {0xc0, 0, 0, 0, 0, 0, 0, 0x46}};
  const IID mal = {2, 0, 0, {0xc0, 0, 0, 0, 0, 0, 0, 0x46}};
  EXPECT_EQ(memcmp(&IID_IUnknown, &unk, 16), 0);
  EXPECT_EQ(memcmp(&IID_IMalloc, &mal, 16), 0);
  const IID* all[] = {
      &IID_IUnknown,   &IID_IMalloc,         &IID_IOVKeyValueList, &IID_IOVKeyValueListIterator,
      &IID_IOVOptions, &IID_IOVBuffer,       &IID_IOVPacket,       &IID_IOVRtpPacket,
      &IID_IOVValues,  &IID_IOVClassFactory, &CLSID_OVServerPacket};
  std::set<std::vector<unsigned char>> seen;
  for (const IID* p : all) {
    const unsigned char* b = reinterpret_cast<const unsigned char*>(p);
    seen.insert(std::vector<unsigned char>(b, b + 16));
  }
  EXPECT_EQ(seen.size(), sizeof all / sizeof all[0]);
}

}  // namespace
