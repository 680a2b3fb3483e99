// Test helper: adds a certificate (a PEM file) to the current user's trusted root
// store, or takes it out again, so that Schannel trusts a loopback test server
// whose certificate was made at run time. Used by the quorvel-cli.exe tests that
// run under Wine, where the store lives in the test's own Wine prefix.
//   trust_root add FILE.pem
//   trust_root remove FILE.pem
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  const std::string action = argc == 3 ? argv[1] : "";
  if (action != "add" && action != "remove") {
    std::fprintf(stderr, "usage: trust_root add|remove FILE.pem\n");
    return 2;
  }
  std::ifstream in(argv[2], std::ios::binary);
  const std::string pem((std::istreambuf_iterator<char>(in)), {});
  DWORD size = 0;
  if (pem.empty() || !::CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr)) {
    std::fprintf(stderr, "trust_root: no certificate in %s\n", argv[2]);
    return 1;
  }
  std::vector<BYTE> der(size);
  ::CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr, nullptr);

  const HCERTSTORE store = ::CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, "Root");
  if (!store) {
    std::fprintf(stderr, "trust_root: cannot open the Root store (error %lu)\n", ::GetLastError());
    return 1;
  }
  bool ok = false;
  if (action == "add") {
    ok = ::CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), size,
                                            CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
  } else if (PCCERT_CONTEXT cert = ::CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), size)) {
    PCCERT_CONTEXT found = ::CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, cert, nullptr);
    ok = !found || ::CertDeleteCertificateFromStore(found);  // deleting frees `found`
    ::CertFreeCertificateContext(cert);
  }
  if (!ok) std::fprintf(stderr, "trust_root: %s failed (error %lu)\n", action.c_str(), ::GetLastError());
  ::CertCloseStore(store, 0);
  return ok ? 0 : 1;
}
