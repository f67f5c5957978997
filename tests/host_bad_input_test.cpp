// Malformed input through the `tarvenholm` command, one table: names
// strings, key sizes, provider names and certificate texts that are empty,
// huge, hold NUL bytes or invalid UTF-8, truncated DER, PKCS#7 messages of
// the wrong content type, and certificates with odd basic constraints. Each
// has its exit status and its message line; none may crash the command, and
// the hives must be sound afterwards.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/home.h"
#include "testlib/enrolment_audit.h"
#include "testlib/host_fixture.h"
#include "testlib/installed.h"
#include "testlib/test_certs.h"

namespace {

using testing_support::Bytes;
using testing_support::HostRun;
using testing_support::runHost;
using testing_support::TestCertificate;
using testing_support::TestExtension;
using testing_support::writeText;

// What a case expects on standard output.
constexpr const char* kNothing = "";
constexpr const char* kRequest = "<one line of base64>";

constexpr const char* kInvalidName = "Tarvenholm [error] An invalid name was found\n";
constexpr const char* kInvalidSize = "Tarvenholm [error] An invalid Private Key's Size was supplied\n";
constexpr const char* kInvalidProvider = "Tarvenholm [error] An invalid CSP name was supplied\n";
constexpr const char* kEndOfData = "Tarvenholm [error] ASN1 unexpected end of data.\n";
constexpr const char* kBadTag = "Tarvenholm [error] ASN1 bad tag value met.\n";
constexpr const char* kNotAChain = "Tarvenholm [error] Error while opening certificate chain\n";
constexpr const char* kWrongMessageType = "Tarvenholm [error] An unexpected message type was encountered.\n";
// The control's box, then the host's own line.
constexpr const char* kNoKeyRecord =
    "Tarvenholm [error] Unable to install your certificate on this computer\n"
    "tarvenholm: no key on this computer matches the certificate: install it where its request was made, or import "
    "it with its key (store import)\n";
// The control answers 2000 for a collection with nothing it installs; the host says so.
constexpr const char* kNothingInstalled = "tarvenholm: no certificate was installed\n";

struct BadInput {
  std::string name;
  std::vector<std::string> args;
  int status;
  std::string err;
  std::string out;
  std::string input = {};  // standard input
};

std::string usageError(const std::string& message) {
  return "tarvenholm: " + message + "\nTry 'tarvenholm genreq --help' for more information.\n";
}

std::string usageErrorOf(const std::string& command, const std::string& message) {
  return "tarvenholm: " + message + "\nTry 'tarvenholm " + command + " --help' for more information.\n";
}

// Arguments are passed on as typed or not at all.
std::string notUtf8(int argument) {
  return "tarvenholm: argument " + std::to_string(argument) +
         " is not valid UTF-8 text\nTry 'tarvenholm --help' for more information.\n";
}

std::vector<std::string> genreqArgs(const std::string& names, const std::string& size = "512") {
  return {"genreq", "--names", names, "--key-size", size};
}

std::vector<std::string> providerArgs(const std::string& provider) {
  return {"genreq", "--names", "2.5.4.3=Ana", "--key-size", "512", "--provider", provider};
}

std::vector<std::string> requestArgs(std::vector<std::string> options) {
  options.insert(options.begin(), "request");
  return options;
}

std::string requestError(const std::string& problem) { return "tarvenholm: request: " + problem + "\n"; }

std::string repeated(const std::string& text, std::size_t times) {
  std::string result;
  for (std::size_t i = 0; i < times; ++i) result += text;
  return result;
}

TestExtension extension(const char* objectId, bool critical, Bytes value) {
  return TestExtension{objectId, critical, std::move(value)};
}

class HostBadInputTest : public testing_support::HostEnrolmentTest {
 protected:
  std::string file(const std::string& name, const std::string& content) {
    writeText(path(name), content);
    return path(name);
  }
  std::string file(const std::string& name, const Bytes& content) {
    return file(name, std::string(content.begin(), content.end()));
  }

  // A collection holding one self-signed certificate with these extensions,
  // for a key of its own.
  std::string collectionWith(const std::string& name, std::vector<TestExtension> extensions) {
    const TestCertificate certificate = TestCertificate::selfSigned(
        testing_support::specWith("/CN=" + name, std::move(extensions), ++serial_), testing_support::TestKey::p256());
    certificates_.push_back(certificate);
    return file(name + ".p7b", testing_support::bundleWithOpenssl({&certificate}, path("")));
  }

  // The same, with a key record for the certificate's public key.
  std::string recordedCollectionWith(const std::string& name, std::vector<TestExtension> extensions,
                                     const std::string& provider = testing_support::kProvider) {
    const std::string collection = collectionWith(name, std::move(extensions));
    testing_support::recordKey(certificates_.back(), testing_support::kContainer, provider);
    return collection;
  }

  // A CMS message of another content type, made by the openssl command.
  std::string cmsMessage(const std::string& name, const std::string& options, const std::string& recipient = "") {
    writeText(path("message.txt"), "not a certificate\n");
    testing_support::commandOutput("openssl cms " + options + " -in '" + path("message.txt") +
                                   "' -outform DER -out '" + path(name) + "' " + recipient + " 2>&1");
    return path(name);
  }

  std::vector<TestCertificate> certificates_;
  long serial_ = 100;
};

TEST_F(HostBadInputTest, EveryMalformedInputHasItsStatusAndMessageAndLeavesTheHivesSound) {
  const TestCertificate root = TestCertificate::selfSigned(
      testing_support::specWith("/CN=Whole Root", {testing_support::basicConstraints(true, true)}),
      testing_support::TestKey::p256());
  const std::string chain = testing_support::readText(file("chain.p7b", testing_support::bundleWithOpenssl({&root}, path(""))));
  Bytes cyclic;
  for (int i = 0; i < 3000; ++i) cyclic.push_back(static_cast<unsigned char>(i * 7));
  const std::string authorityPem = authority() + "/root.pem";
  const std::string authorityKey = authority() + "/root.key";
  const std::string password = file("password.txt", "p12 secret\n");
  const std::string rsaFile = pkcs12File("Import RSA", "rsa:2048", "p12 secret", false);
  const std::string ecFile = pkcs12File("Import EC", "ec -pkeyopt ec_paramgen_curve:P-256", "p12 secret", true);
  const std::string notPkcs12 = file("not.p12", "not a PKCS#12 file");
  std::string colonThumbprint;
  for (int i = 0; i < 20; ++i) colonThumbprint += std::string(i == 0 ? "" : ":") + "AB";

  const std::vector<BadInput> cases = {
      // Names strings.
      {"empty names", genreqArgs(""), 1, "Tarvenholm [error] RDN Chain should not be empty\n", kNothing},
      {"only a separator", genreqArgs(";"), 1, kInvalidName, kNothing},
      {"two separators", genreqArgs(";;"), 1, kInvalidName, kNothing},
      {"only a line break", genreqArgs("\n"), 1, kInvalidName, kNothing},
      {"only blanks", genreqArgs(" \t "), 1, kInvalidName, kNothing},
      {"no equals sign", genreqArgs("2.5.4.3"), 1, kInvalidName, kNothing},
      {"empty type", genreqArgs("=Ana"), 1, kInvalidName, kNothing},
      {"keyword for a type", genreqArgs("CN=Ana"), 1, kInvalidName, kNothing},
      {"identifier outside the table", genreqArgs("2.5.4.1=Ana"), 1, kInvalidName, kNothing},
      {"part of an identifier", genreqArgs("2.5.4=Ana"), 1, kInvalidName, kNothing},
      {"trailing separator and space", genreqArgs("2.5.4.3=Ana; "), 1, kInvalidName, kNothing},
      {"empty middle entry", genreqArgs("2.5.4.3=Ana;;2.5.4.10=Org"), 1, kInvalidName, kNothing},
      {"control byte in a value", genreqArgs("2.5.4.3=A\x01\x02" "b"), 0, "", kRequest},
      {"invalid UTF-8 in a value", genreqArgs("2.5.4.3=\xff\xfe\xc3("), 2, notUtf8(5), kNothing},
      {"lone UTF-8 continuation bytes", genreqArgs("2.5.4.10=\x80\x81\xbf"), 2, notUtf8(5), kNothing},
      {"overlong UTF-8", genreqArgs("2.5.4.3=\xc0\xaf"), 2, notUtf8(5), kNothing},
      {"UTF-8 of a surrogate", genreqArgs("2.5.4.3=\xed\xa0\x80"), 2, notUtf8(5), kNothing},
      {"non-ASCII e-mail address", genreqArgs("1.2.840.113549.1.9.1=ni\xc3\xb1o@example.org"), 1,
       "Tarvenholm [error] The string contains a character not in the 7 bit ASCII character set.\n", kNothing},
      {"100,000-character value", genreqArgs("2.5.4.3=" + std::string(100000, 'a')), 0, "", kRequest},
      {"2,000 entries", genreqArgs(repeated("2.5.4.11=Unit;", 2000)), 0, "", kRequest},
      {"country of 5,000 characters", genreqArgs("2.5.4.6=" + std::string(5000, 'M')), 0, "", kRequest},

      // Key sizes.
      {"key size not a number", genreqArgs("2.5.4.3=Ana", "abc"), 2,
       usageError("--key-size takes a decimal 32-bit integer, not 'abc'"), kNothing},
      {"empty key size", genreqArgs("2.5.4.3=Ana", ""), 2,
       usageError("--key-size takes a decimal 32-bit integer, not ''"), kNothing},
      {"hexadecimal key size", genreqArgs("2.5.4.3=Ana", "0x200"), 2,
       usageError("--key-size takes a decimal 32-bit integer, not '0x200'"), kNothing},
      {"fractional key size", genreqArgs("2.5.4.3=Ana", "512.0"), 2,
       usageError("--key-size takes a decimal 32-bit integer, not '512.0'"), kNothing},
      {"key size beyond 32 bits", genreqArgs("2.5.4.3=Ana", "99999999999"), 2,
       usageError("--key-size takes a decimal 32-bit integer, not '99999999999'"), kNothing},
      {"key size below 32 bits", genreqArgs("2.5.4.3=Ana", "-2147483649"), 2,
       usageError("--key-size takes a decimal 32-bit integer, not '-2147483649'"), kNothing},
      {"key size with a space", genreqArgs("2.5.4.3=Ana", " 512"), 2,
       usageError("--key-size takes a decimal 32-bit integer, not ' 512'"), kNothing},
      {"negative key size", genreqArgs("2.5.4.3=Ana", "-512"), 1, kInvalidSize, kNothing},
      {"key size 0", genreqArgs("2.5.4.3=Ana", "0"), 1, kInvalidSize, kNothing},
      {"key size 256", genreqArgs("2.5.4.3=Ana", "256"), 1, kInvalidSize, kNothing},
      {"key size 1000", genreqArgs("2.5.4.3=Ana", "1000"), 1, kInvalidSize, kNothing},
      {"key size 4096", genreqArgs("2.5.4.3=Ana", "4096"), 1, kInvalidSize, kNothing},

      // Provider names.
      {"empty provider", providerArgs(""), 1, kInvalidProvider, kNothing},
      {"DSS provider", providerArgs("Microsoft Base DSS Cryptographic Provider"), 1, kInvalidProvider, kNothing},
      {"provider in other case", providerArgs("microsoft enhanced cryptographic provider v1.0"), 1, kInvalidProvider,
       kNothing},
      {"provider with a trailing space", providerArgs("Microsoft Enhanced Cryptographic Provider v1.0 "), 1,
       kInvalidProvider, kNothing},
      {"provider with invalid UTF-8", providerArgs("Microsoft \xff Provider"), 2, notUtf8(9), kNothing},
      {"100,000-character provider", providerArgs(std::string(100000, 'P')), 1, kInvalidProvider, kNothing},
      {"provider that makes no RSA keys", providerArgs("Microsoft DH SChannel Cryptographic Provider"), 1,
       "Tarvenholm [error] Invalid algorithm specified.\n", kNothing},

      // Certificate texts.
      {"empty file", {"setcert", file("empty.txt", "")}, 1,
       "Tarvenholm [error] An empty certificate cannot be processed\n", kNothing},
      {"empty standard input", {"setcert", "-"}, 1, "Tarvenholm [error] An empty certificate cannot be processed\n",
       kNothing},
      {"blanks only", {"setcert", file("blank.txt", " \r\n\t ")}, 1, kEndOfData, "-9\n"},
      {"3 MB of one letter", {"setcert", file("huge.txt", std::string(3000000, 'A'))}, 1, kBadTag, "-9\n"},
      {"NUL bytes", {"setcert", file("nul.txt", std::string("MII\0\0\0AAAA", 10))}, 1, kNotAChain, "-9\n"},
      {"invalid UTF-8", {"setcert", file("utf8.txt", "\xff\xfe\xc3(\xa0\xa1")}, 1, kEndOfData, "-9\n"},
      {"NUL bytes on standard input", {"setcert"}, 1, kNotAChain, "-9\n", std::string("Zg=\0=", 5)},
      {"missing padding", {"setcert", file("padding.txt", "Zg=")}, 1, kNotAChain, "-9\n"},
      {"armour line only", {"setcert", file("armour.txt", "-----BEGIN PKCS7-----\n")}, 1, kEndOfData, "-9\n"},
      {"base64 of bytes that are no DER", {"setcert", file("cyclic.txt", testing_support::base64Text(cyclic))}, 1,
       kBadTag, "-9\n"},
      {"truncated DER collection", {"setcert", file("truncated.p7b", chain.substr(0, chain.size() / 2))}, 1,
       kNotAChain, "-9\n"},
      {"truncated collection in base64",
       {"setcert", file("truncated.b64",
                        testing_support::base64Text(Bytes(chain.begin(), chain.begin() + chain.size() / 2)))},
       1, kEndOfData, "-9\n"},
      {"truncated certificate DER",
       {"setcert", file("truncated.cer", Bytes(root.der().begin(), root.der().begin() + root.der().size() / 2))}, 1,
       kNotAChain, "-9\n"},
      {"empty CERTIFICATE block",
       {"setcert", file("empty.pem", "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n")}, 1,
       "tarvenholm: a CERTIFICATE block of the PEM text does not hold a certificate\n", kNothing},
      {"PEM of another kind", {"setcert", file("key.pem", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n")},
       1, kBadTag, "-9\n"},
      {"PKCS#7 data", {"setcert", cmsMessage("data.p7", "-data_create")}, 1, kWrongMessageType, "-9\n"},
      {"PKCS#7 digested data", {"setcert", cmsMessage("digest.p7", "-digest_create")}, 1, kWrongMessageType, "-9\n"},
      {"PKCS#7 enveloped data", {"setcert", cmsMessage("enveloped.p7", "-encrypt -aes128", "'" + authorityPem + "'")}, 1,
       kWrongMessageType, "-9\n"},
      {"signed data without certificates",
       {"setcert", cmsMessage("signed.p7", "-sign -nocerts -signer '" + authorityPem + "' -inkey '" + authorityKey + "'")},
       1, kNothingInstalled, "2000\n"},

      // Certificates with odd basic constraints, with no key record ...
      {"basic constraints that do not decode",
       {"setcert", collectionWith("undecodable", {extension("2.5.29.19", true, {0x30, 0x03, 0x01, 0x01})})}, 1,
       kNoKeyRecord, "-1\n"},
      {"basic constraints not a sequence",
       {"setcert", collectionWith("not-sequence", {extension("2.5.29.19", true, {0x04, 0x00})})}, 1, kNoKeyRecord,
       "-1\n"},
      {"duplicated basic constraints, the first cA FALSE: not a valid certificate",
       {"setcert", collectionWith("duplicated", {testing_support::basicConstraints(false, false),
                                                 testing_support::basicConstraints(true, true)})},
       1, "Tarvenholm [error] ASN1 corrupted data.\n", "-9\n"},
      {"cA FALSE with a path length",
       {"setcert", collectionWith("false-path", {extension("2.5.29.19", true, {0x30, 0x06, 0x01, 0x01, 0x00, 0x02,
                                                                                0x01, 0x00})})},
       1, kNoKeyRecord, "-1\n"},
      {"empty basic constraints", {"setcert", collectionWith("empty-bc", {extension("2.5.29.19", false, {0x30, 0x00})})},
       1, kNoKeyRecord, "-1\n"},
      {"no basic constraints and no record", {"setcert", collectionWith("no-bc", {})}, 1, kNothingInstalled,
       "2000\n"},
      // ... and with one.
      {"undecodable basic constraints with a key record",
       {"setcert",
        recordedCollectionWith("undecodable-recorded", {extension("2.5.29.19", true, {0x30, 0x03, 0x01, 0x01})})},
       0, "", "2000\n"},
      {"cA FALSE with a path length and a key record",
       {"setcert", recordedCollectionWith("false-path-recorded", {extension("2.5.29.19", true,
                                                                            {0x30, 0x06, 0x01, 0x01, 0x00, 0x02, 0x01,
                                                                             0x00})})},
       0, "", "2000\n"},
      {"key record naming a provider that is not installed",
       {"setcert", recordedCollectionWith("foreign-provider", {testing_support::basicConstraints(false, false)},
                                          "No Such Provider")},
       1, kInvalidProvider, "-28\n"},
      {"key record naming a DSS provider",
       {"setcert", recordedCollectionWith("dss-provider", {testing_support::basicConstraints(false, false)},
                                          "Microsoft Base DSS Cryptographic Provider")},
       1, kInvalidProvider, "-28\n"},

      // Modern requests: refused before any key is made.
      {"malformed RFC 4514 subject", requestArgs({"--subject", "CN=Ana,O"}), 2,
       requestError("the subject is not a valid RFC 4514 name: 'O' has no '='"), kNothing},
      {"unescaped quote in a subject", requestArgs({"--subject", "CN=Ana \"R\""}), 2,
       requestError("the subject is not a valid RFC 4514 name: '\"' in the value of CN must be escaped"), kNothing},
      {"unknown short name", requestArgs({"--subject", "XX=Ana"}), 2,
       requestError("the subject names an unknown attribute type 'XX'"), kNothing},
      {"unknown alternative name kind", requestArgs({"--subject", "CN=Ana", "--san", "fax:5551234"}), 2,
       requestError("the subject alternative name 'fax:5551234' is not email:, dns:, uri: or ip:"), kNothing},
      {"bad IP address", requestArgs({"--subject", "CN=Ana", "--san", "ip:300.1.2.3"}), 2,
       requestError("'300.1.2.3' is not an IPv4 or IPv6 address"), kNothing},
      {"country of three letters", requestArgs({"--subject", "CN=Ana,C=MEX"}), 2,
       requestError("the country (C) must be two letters, not 'MEX'"), kNothing},
      {"missing subject", requestArgs({"--key", "ec:p256"}), 2, requestError("--subject TEXT is missing"), kNothing},
      {"SHA-1", requestArgs({"--subject", "CN=Ana", "--hash", "sha1"}), 2,
       requestError("the hash 'sha1' is not offered; choose sha256, sha384 or sha512"), kNothing},
      {"curve not offered", requestArgs({"--subject", "CN=Ana", "--key", "ec:p521"}), 2,
       requestError("the key 'ec:p521' is not offered; choose rsa:2048, rsa:3072, rsa:4096, ec:p256 or ec:p384"),
       kNothing},
      {"weak RSA key", requestArgs({"--subject", "CN=Ana", "--key", "rsa:1024"}), 2,
       requestError("the key 'rsa:1024' is too weak: RSA keys have at least 2048 bits"), kNothing},
      {"renewal of a missing container", requestArgs({"--subject", "CN=Ana", "--renew", "no-such-container"}), 2,
       requestError("there is no key container named 'no-such-container'"), kNothing},
      {"output onto an existing file", requestArgs({"--subject", "CN=Ana", "--out", file("taken.csr", "mine\n")}), 2,
       requestError("'" + path("taken.csr") + "' exists; pass --force to replace it"), kNothing},
      // Keys and stores: thumbprints, operands, passwords and files.
      {"store delete of an unknown store", {"store", "delete", "TRUST", std::string(40, 'A')}, 2,
       usageErrorOf("store delete", "unknown store 'TRUST': use MY, CA or ROOT"), kNothing},
      {"thumbprint with a colon missing", {"store", "delete", "MY", colonThumbprint.substr(0, 2) + colonThumbprint.substr(3)},
       2, usageErrorOf("store delete", "'" + colonThumbprint.substr(0, 2) + colonThumbprint.substr(3) +
                                           "' is not a thumbprint: 40 hexadecimal digits expected"),
       kNothing},
      {"thumbprint with a trailing colon", {"store", "export", colonThumbprint + ":", "--out", "x.p12"}, 2,
       usageErrorOf("store export", "'" + colonThumbprint + ":' is not a thumbprint: 40 hexadecimal digits expected"),
       kNothing},
      {"store delete without a thumbprint", {"store", "delete", "MY"}, 2,
       usageErrorOf("store delete", "missing operand: store delete MY|CA|ROOT THUMBPRINT"), kNothing},
      {"store delete of a certificate not there", {"store", "delete", "ca", colonThumbprint}, 1,
       "tarvenholm: no certificate with the thumbprint " + repeated("AB", 20) + " in CA\n", kNothing},
      {"keys delete without a container", {"keys", "delete"}, 2,
       usageErrorOf("keys delete", "missing operand: keys delete CONTAINER [--with-certificate] [--provider NAME]"),
       kNothing},
      {"keys delete of a missing container", {"keys", "delete", "nope"}, 1, "tarvenholm: no key container nope\n",
       kNothing},
      {"--json with a value", {"keys", "list", "--json=yes"}, 2,
       usageErrorOf("keys list", "option '--json' takes no value"), kNothing},
      {"--json on a command without it", {"store", "delete", "MY", colonThumbprint, "--json"}, 2,
       usageErrorOf("store delete", "unknown option '--json' for store delete"), kNothing},
      {"store import without a password", {"store", "import", rsaFile}, 2,
       usageErrorOf("store import",
                    "store import needs the password of " + rsaFile + ": run it on a terminal or give --password-file"),
       kNothing},
      {"store import of a file that is no PKCS#12", {"--password-file", password, "store", "import", notPkcs12}, 1,
       "tarvenholm: " + notPkcs12 + " is not a PKCS#12 file\n", kNothing},
      {"store import of a missing file", {"--password-file", password, "store", "import", path("missing.p12")}, 1,
       "tarvenholm: cannot read " + path("missing.p12") + ": No such file or directory\n", kNothing},
      {"store import with the wrong password",
       {"--password-file", file("wrong.txt", "not it\n"), "store", "import", rsaFile}, 1,
       "tarvenholm: wrong password for " + rsaFile + ", or the file is damaged\n", kNothing},
      {"store import of an EC key", {"--password-file", password, "store", "import", ecFile}, 1,
       "tarvenholm: the key is an EC key: store import takes RSA keys only\n", kNothing},
      {"export password file that cannot be read",
       {"--password-file", password, "store", "export", colonThumbprint, "--out", path("x.p12"),
        "--export-password-file", path("missing.txt")},
       2,
       "tarvenholm: cannot read the password file '" + path("missing.txt") +
           "': No such file or directory\nTry 'tarvenholm --help' for more information.\n",
       kNothing},
  };
  ASSERT_GE(cases.size(), 50u);

  for (const BadInput& bad : cases) {
    SCOPED_TRACE(bad.name);
    std::vector<std::string> args{"--lang", "en"};
    args.insert(args.end(), bad.args.begin(), bad.args.end());
    const HostRun run = runHost(args, {bad.input, {}});
    EXPECT_EQ(run.status, bad.status) << run.err;
    EXPECT_EQ(run.err, bad.err);
    if (bad.out == kRequest) {
      EXPECT_EQ(testing_support::linesOf(run.out).size(), 1u);
      EXPECT_FALSE(testing_support::requestKeyId(run.out.substr(0, run.out.find('\n'))).empty()) << run.out;
    } else {
      EXPECT_EQ(run.out, bad.out);
    }
  }

  EXPECT_EQ(testing_support::hiveIntegrity(platform::userHivePath()), "ok");
  EXPECT_EQ(testing_support::hiveIntegrity(platform::machineHivePath()), "ok");
  // The two certificates with a key record are bound; the lists still work.
  const std::vector<testing_support::StoredCertificate> mine = testing_support::storeContents(u"MY");
  EXPECT_EQ(mine.size(), 2u);
  for (const auto& stored : mine) EXPECT_TRUE(stored.keyProvider.has_value());
  for (const char* store : {"MY", "CA", "ROOT"}) EXPECT_EQ(runHost({"store", "list", store}).status, 0) << store;
  const HostRun keys = runHost({"keys", "list"});
  EXPECT_EQ(keys.status, 0);
  EXPECT_EQ(keys.out.find("Key Storage"), std::string::npos) << "a refused request made no container";
  EXPECT_EQ(testing_support::readText(path("taken.csr")), "mine\n");
  EXPECT_EQ(runHost({"keys", "list"}).status, 0);
  EXPECT_EQ(runHost({"store", "list", "CA"}).out, "") << "the refused EC file's chain was not added";
}

}  // namespace
