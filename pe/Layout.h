// Where the fields of a PE image lie: byte offsets inside each structure of
// the format, under the format's own names, and the structures' sizes. The
// readers, the test image builder and the benchmarks all take them from
// here. All fields are little-endian.
#pragma once

#include <cstdint>

namespace ostrin::pe {

// ---- IMAGE_DOS_HEADER: only e_lfanew matters, the offset of the NT headers.
inline constexpr uint64_t kLfanew = 0x3C;

// ---- NT headers: the signature, then the COFF file header, then the
// optional header. Offsets are from the signature.
inline constexpr uint32_t kSignature = 0x00004550;  // "PE\0\0"
inline constexpr uint64_t kSignatureSize = 4;
inline constexpr uint64_t kFileHeader = kSignatureSize;

// IMAGE_FILE_HEADER, from its start.
namespace file_header {
inline constexpr uint64_t Machine = 0;
inline constexpr uint64_t NumberOfSections = 2;
inline constexpr uint64_t TimeDateStamp = 4;
inline constexpr uint64_t PointerToSymbolTable = 8;
inline constexpr uint64_t NumberOfSymbols = 12;
inline constexpr uint64_t SizeOfOptionalHeader = 16;
inline constexpr uint64_t Characteristics = 18;
inline constexpr uint64_t kSize = 20;
}  // namespace file_header
inline constexpr uint64_t kOptionalHeader = kFileHeader + file_header::kSize;

// IMAGE_OPTIONAL_HEADER32 / 64, from its start. PE32+ drops BaseOfData and
// widens ImageBase and the four stack and heap sizes to 64 bits, so every
// field from ImageBase on moves.
namespace optional_header {
inline constexpr uint16_t kMagicPe32 = 0x10B;
inline constexpr uint16_t kMagicPe32Plus = 0x20B;
inline constexpr uint64_t Magic = 0;
inline constexpr uint64_t AddressOfEntryPoint = 16;
inline constexpr uint64_t ImageBase32 = 28;  // PE32: 32 bits after BaseOfData
inline constexpr uint64_t ImageBase64 = 24;  // PE32+: 64 bits where BaseOfData was
inline constexpr uint64_t SectionAlignment = 32;
inline constexpr uint64_t FileAlignment = 36;
inline constexpr uint64_t SizeOfImage = 56;
inline constexpr uint64_t SizeOfHeaders = 60;
inline constexpr uint64_t Subsystem = 68;
inline constexpr uint64_t DllCharacteristics = 70;
inline constexpr uint64_t NumberOfRvaAndSizes32 = 92;
inline constexpr uint64_t NumberOfRvaAndSizes64 = 108;
inline constexpr uint64_t DataDirectory32 = 96;
inline constexpr uint64_t DataDirectory64 = 112;
inline constexpr uint64_t kNumberOfDirectories = 16;
}  // namespace optional_header

// IMAGE_DATA_DIRECTORY: VirtualAddress, Size.
namespace data_directory {
inline constexpr uint64_t VirtualAddress = 0;
inline constexpr uint64_t Size = 4;
inline constexpr uint64_t kSize = 8;
inline constexpr unsigned kExport = 0;
inline constexpr unsigned kImport = 1;
inline constexpr unsigned kResource = 2;
// The certificate table: its VirtualAddress is a file offset, not an RVA,
// and the loader never maps it.
inline constexpr unsigned kSecurity = 4;
inline constexpr unsigned kDebug = 6;
inline constexpr unsigned kTls = 9;
inline constexpr unsigned kLoadConfig = 10;
inline constexpr unsigned kDelayImport = 13;
}  // namespace data_directory

inline constexpr uint64_t kOptionalHeader32Size =
    optional_header::DataDirectory32 + optional_header::kNumberOfDirectories * data_directory::kSize;
inline constexpr uint64_t kOptionalHeader64Size =
    optional_header::DataDirectory64 + optional_header::kNumberOfDirectories * data_directory::kSize;
static_assert(kOptionalHeader32Size == 224 && kOptionalHeader64Size == 240);
// Four 32-bit stack and heap sizes became 64-bit ones, and BaseOfData went.
static_assert(optional_header::NumberOfRvaAndSizes64 - optional_header::NumberOfRvaAndSizes32 == 4 * 4);

// IMAGE_SECTION_HEADER.
namespace section_header {
inline constexpr uint64_t Name = 0;
inline constexpr uint64_t kNameSize = 8;
inline constexpr uint64_t VirtualSize = 8;
inline constexpr uint64_t VirtualAddress = 12;
inline constexpr uint64_t SizeOfRawData = 16;
inline constexpr uint64_t PointerToRawData = 20;
inline constexpr uint64_t Characteristics = 36;
inline constexpr uint64_t kSize = 40;
}  // namespace section_header
static_assert(section_header::Name + section_header::kNameSize == section_header::VirtualSize);

// IMAGE_EXPORT_DIRECTORY.
namespace export_directory {
inline constexpr uint64_t Name = 12;
inline constexpr uint64_t Base = 16;
inline constexpr uint64_t NumberOfFunctions = 20;
inline constexpr uint64_t NumberOfNames = 24;
inline constexpr uint64_t AddressOfFunctions = 28;
inline constexpr uint64_t AddressOfNames = 32;
inline constexpr uint64_t AddressOfNameOrdinals = 36;
inline constexpr uint64_t kSize = 40;
}  // namespace export_directory
static_assert(export_directory::AddressOfNameOrdinals + 4 == export_directory::kSize);

// IMAGE_IMPORT_DESCRIPTOR; a descriptor of zeros ends the table.
namespace import_descriptor {
inline constexpr uint64_t OriginalFirstThunk = 0;  // the import lookup table
inline constexpr uint64_t TimeDateStamp = 4;
inline constexpr uint64_t ForwarderChain = 8;
inline constexpr uint64_t Name = 12;
inline constexpr uint64_t FirstThunk = 16;  // the import address table
inline constexpr uint64_t kSize = 20;
}  // namespace import_descriptor
static_assert(import_descriptor::FirstThunk + 4 == import_descriptor::kSize);

// Import lookup table entries are 32 bits in PE32 and 64 in PE32+; the top
// bit says "by ordinal" (the ordinal in the low 16 bits), else the low 31
// bits are the RVA of a hint (16 bits) followed by the name.
inline constexpr uint64_t kOrdinalFlag32 = uint64_t{1} << 31;
inline constexpr uint64_t kOrdinalFlag64 = uint64_t{1} << 63;
inline constexpr uint64_t kHintNameRvaMask = 0x7FFFFFFF;
inline constexpr uint64_t kHintSize = 2;

// The delay-load descriptor (ImgDelayDescr); a descriptor whose DllNameRVA
// is zero ends the table. When bit 0 of Attributes is clear, the linker wrote
// virtual addresses instead of RVAs: ImageBase is taken off each of them.
namespace delay_descriptor {
inline constexpr uint64_t Attributes = 0;
inline constexpr uint64_t DllNameRVA = 4;
inline constexpr uint64_t ModuleHandleRVA = 8;
inline constexpr uint64_t ImportAddressTableRVA = 12;
inline constexpr uint64_t ImportNameTableRVA = 16;
inline constexpr uint64_t BoundImportAddressTableRVA = 20;
inline constexpr uint64_t UnloadInformationTableRVA = 24;
inline constexpr uint64_t TimeDateStamp = 28;
inline constexpr uint64_t kSize = 32;
inline constexpr uint32_t kRvaBased = 1;
}  // namespace delay_descriptor
static_assert(delay_descriptor::TimeDateStamp + 4 == delay_descriptor::kSize);

// The export address table holds 32-bit RVAs, the ordinal table 16-bit
// indexes into it. An RVA inside the export directory's own range is a
// forwarder: the RVA of a "DLL.Name" or "DLL.#N" string.
inline constexpr uint64_t kExportAddressSize = 4;
inline constexpr uint64_t kExportOrdinalSize = 2;

// ---- The COFF symbol table, which images built by the GNU linker keep for
// long section names: 18-byte symbols, then the string table, which starts
// with its own size (4 bytes, counted in it). A section name "/N" names the
// string at offset N (decimal) of that table.
inline constexpr uint64_t kCoffSymbolSize = 18;
inline constexpr uint64_t kStringTableSizeField = 4;

// ---- Resources. IMAGE_RESOURCE_DIRECTORY: 16 bytes, the two entry counts
// at its end, then its 8-byte entries, named ones first.
namespace resource {
inline constexpr uint32_t kRtVersion = 16;
inline constexpr uint64_t kDirectorySize = 16;
inline constexpr uint64_t NumberOfNamedEntries = 12;
inline constexpr uint64_t NumberOfIdEntries = 14;
// IMAGE_RESOURCE_DIRECTORY_ENTRY: Name (or ID), OffsetToData. The offset
// names a subdirectory when its top bit is set, and an
// IMAGE_RESOURCE_DATA_ENTRY otherwise; either way it counts from the start
// of the resource directory.
inline constexpr uint64_t kEntrySize = 8;
inline constexpr uint64_t EntryName = 0;
inline constexpr uint64_t EntryOffsetToData = 4;
inline constexpr uint32_t kDataIsDirectory = 0x80000000u;
// IMAGE_RESOURCE_DATA_ENTRY: OffsetToData (an RVA), Size, CodePage, Reserved.
inline constexpr uint64_t DataOffsetToData = 0;
inline constexpr uint64_t DataSize = 4;
inline constexpr uint64_t DataCodePage = 8;
inline constexpr uint64_t kDataEntrySize = 16;
// A named entry's Name (bit 31 set) holds, below that bit, the offset from
// the start of the resource directory of an IMAGE_RESOURCE_DIR_STRING_U: a
// 16-bit Length, then that many UTF-16LE units, without a NUL.
inline constexpr uint32_t kNameIsString = 0x80000000u;
inline constexpr uint32_t kRtManifest = 24;
// Type, name, language: the tree is never deeper than this.
inline constexpr int kLevels = 3;
static_assert(kDirectorySize == NumberOfIdEntries + 2);
}  // namespace resource

// ---- The version resource: a tree of blocks, each wLength, wValueLength,
// wType, then a UTF-16 szKey, its value and its children, each 32-bit
// aligned from the start of the VS_VERSIONINFO block.
namespace version_block {
inline constexpr uint64_t wLength = 0;
inline constexpr uint64_t wValueLength = 2;
inline constexpr uint64_t wType = 4;
inline constexpr uint64_t szKey = 6;
inline constexpr uint64_t kHeaderSize = szKey;
}  // namespace version_block

// VS_FIXEDFILEINFO, the root block's value.
namespace fixed_file_info {
inline constexpr uint32_t kSignature = 0xFEEF04BD;
inline constexpr uint64_t dwFileVersionMS = 8;
inline constexpr uint64_t dwFileVersionLS = 12;
inline constexpr uint64_t dwProductVersionMS = 16;
inline constexpr uint64_t dwProductVersionLS = 20;
inline constexpr uint64_t dwFileType = 32;
inline constexpr uint64_t kSize = 52;
}  // namespace fixed_file_info
static_assert(fixed_file_info::kSize == 13 * 4);

// ---- The Rich header: the linker's record of the tools that built the
// image, in the DOS stub. Its dwords are XORed with a key: "DanS", three
// zero dwords, then one pair (comp id, count) for each tool, then "Rich"
// and the key itself, unencoded. A comp id holds the product in its high
// 16 bits and the build in its low 16.
namespace rich_header {
inline constexpr uint32_t kDans = 0x536E6144;  // "DanS"
inline constexpr uint32_t kRich = 0x68636952;  // "Rich"
inline constexpr uint64_t kDosHeaderSize = 0x40;
inline constexpr uint64_t kPadding = 12;  // the three zero dwords after DanS
inline constexpr uint64_t kEntrySize = 8;
}  // namespace rich_header

// IMAGE_DEBUG_DIRECTORY: an array of them fills data directory 6.
namespace debug_directory {
inline constexpr uint64_t Characteristics = 0;
inline constexpr uint64_t TimeDateStamp = 4;
inline constexpr uint64_t MajorVersion = 8;
inline constexpr uint64_t MinorVersion = 10;
inline constexpr uint64_t Type = 12;
inline constexpr uint64_t SizeOfData = 16;
inline constexpr uint64_t AddressOfRawData = 20;
inline constexpr uint64_t PointerToRawData = 24;
inline constexpr uint64_t kSize = 28;
inline constexpr uint32_t kTypeCodeView = 2;
inline constexpr uint32_t kTypeExDllCharacteristics = 20;
}  // namespace debug_directory
static_assert(debug_directory::PointerToRawData + 4 == debug_directory::kSize);

// The CodeView records a debug entry of type CODEVIEW points at: RSDS
// (CV_INFO_PDB70: signature, GUID, age, PDB path) and NB10 (CV_INFO_PDB20:
// signature, offset, a 32-bit signature, age, PDB path).
namespace codeview {
inline constexpr uint32_t kRsds = 0x53445352;  // "RSDS"
inline constexpr uint32_t kNb10 = 0x3031424E;  // "NB10"
inline constexpr uint64_t RsdsGuid = 4;
inline constexpr uint64_t kGuidSize = 16;
inline constexpr uint64_t RsdsAge = 20;
inline constexpr uint64_t RsdsPdbFileName = 24;
inline constexpr uint64_t Nb10Signature = 8;
inline constexpr uint64_t Nb10Age = 12;
inline constexpr uint64_t Nb10PdbFileName = 16;
}  // namespace codeview

// IMAGE_TLS_DIRECTORY32 / 64: four addresses of the pointer's width, then
// SizeOfZeroFill and Characteristics. The addresses are VAs.
namespace tls_directory {
inline constexpr uint64_t StartAddressOfRawData = 0;  // times the pointer width, for the four addresses
inline constexpr uint64_t EndAddressOfRawData = 1;
inline constexpr uint64_t AddressOfIndex = 2;
inline constexpr uint64_t AddressOfCallBacks = 3;
inline constexpr uint64_t kAddresses = 4;  // SizeOfZeroFill and Characteristics follow them
}  // namespace tls_directory

// IMAGE_LOAD_CONFIG_DIRECTORY32 / 64, from its start: the fields that say
// how the image is hardened. Size counts the bytes of the structure the
// linker wrote; a field past it is not there.
namespace load_config {
inline constexpr uint64_t Size = 0;
inline constexpr uint64_t SecurityCookie32 = 60;
inline constexpr uint64_t SEHandlerTable32 = 64;
inline constexpr uint64_t SEHandlerCount32 = 68;
inline constexpr uint64_t GuardCFCheckFunctionPointer32 = 72;
inline constexpr uint64_t GuardCFFunctionTable32 = 80;
inline constexpr uint64_t GuardCFFunctionCount32 = 84;
inline constexpr uint64_t GuardFlags32 = 88;
inline constexpr uint64_t SecurityCookie64 = 88;
inline constexpr uint64_t GuardCFCheckFunctionPointer64 = 112;
inline constexpr uint64_t GuardCFFunctionTable64 = 128;
inline constexpr uint64_t GuardCFFunctionCount64 = 136;
inline constexpr uint64_t GuardFlags64 = 144;
}  // namespace load_config

// ---- The image checksum and the certificate table.
namespace optional_header {
inline constexpr uint64_t CheckSum = 64;  // the same place in PE32 and PE32+
}  // namespace optional_header

// WIN_CERTIFICATE: an entry of the certificate table, its header followed
// by bCertificate; each entry starts on an 8-byte boundary.
namespace win_certificate {
inline constexpr uint64_t dwLength = 0;  // the header and bCertificate
inline constexpr uint64_t wRevision = 4;
inline constexpr uint64_t wCertificateType = 6;
inline constexpr uint64_t kHeaderSize = 8;
inline constexpr uint64_t kAlignment = 8;
inline constexpr uint16_t kTypePkcsSignedData = 2;  // WIN_CERT_TYPE_PKCS_SIGNED_DATA
}  // namespace win_certificate

}  // namespace ostrin::pe
