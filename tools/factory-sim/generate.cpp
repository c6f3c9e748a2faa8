/*
 * Builds repeatable test content from a seed plus a date or a package name, and packs files into
 * ZIP archives. The text is hashed together with the seed, and the result starts a small
 * pseudo-random generator whose draws fill in order lines or photo bytes. Because the values come
 * from one sequence of draws, adding, removing or reordering a draw changes what follows it.
 * WriteZip is the only part that touches the disk: it sends the entries through libarchive into a
 * temporary file, closes the archive, and only then renames the file to its final name.
 */
#include "generate.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <system_error>

#include "support/time_format.h"

namespace quorvel::factorysim::detail {

namespace {

// splitmix64: tiny, fast and good enough to make names and incompressible bytes.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : state_(seed) {}
  // Advances the state by a fixed odd step and returns a scrambled copy of it, so equal seeds give
  // equal sequences. The unsigned arithmetic wraps by design.
  std::uint64_t Next() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30U)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27U)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31U);
  }
  /// Uniform in [lo, hi].
  std::int64_t Between(std::int64_t lo, std::int64_t hi) {
    // An empty or one-value range returns `lo` without a draw, so the generator does not advance.
    // Otherwise Between(1, 3) adds Next() % 3, that is 0 to 2, to 1.
    if (hi <= lo) return lo;
    return lo + static_cast<std::int64_t>(Next() % static_cast<std::uint64_t>(hi - lo + 1));
  }
  bool Chance(int percent) { return Between(1, 100) <= percent; }
  template <typename T, std::size_t N>
  const T& Pick(const std::array<T, N>& items) {
    return items[static_cast<std::size_t>(Next() % N)];
  }

 private:
  std::uint64_t state_;
};

constexpr std::array<std::string_view, 24> kSurnames = {
    "王", "李", "张", "刘", "陈", "杨", "黄", "赵", "吴", "周", "徐", "孙",
    "马", "朱", "胡", "郭", "何", "高", "林", "罗", "郑", "梁", "谢", "宋"};
constexpr std::array<std::string_view, 32> kGivenChars = {
    "子", "涵", "欣", "怡", "梓", "萱", "诗", "雨", "浩", "宇", "轩", "俊", "杰", "思", "远", "雅",
    "婷", "佳", "琪", "一", "诺", "明", "华", "晨", "静", "丽", "强", "伟", "芳", "敏", "磊", "洋"};
constexpr std::array<std::string_view, 16> kPhonePrefixes = {
    "130", "131", "132", "133", "135", "136", "137", "138",
    "139", "150", "151", "158", "159", "186", "187", "189"};

struct Product {
  std::int64_t itemnum;
  std::string_view itemname;
  std::string_view projectsname;
  std::string_view itemsize;
};
constexpr std::array<Product, 8> kProducts = {{
    {10231, "水晶相册", "10寸水晶相册(合同款)", "10寸"},
    {10232, "成长纪念册", "12寸成长纪念册", "12寸"},
    {10318, "百天照相框", "7寸实木相框", "7寸"},
    {10402, "手足印摆台", "手足印摆台(双印)", "20x25cm"},
    {10517, "宝宝台历", "2025宝宝台历", "A5"},
    {10620, "海报", "24寸海报(覆膜)", "24寸"},
    {10733, "胎毛笔", "胎毛笔(定制刻字)", "标准"},
    {10845, "照片书", "8寸照片书(锁线)", "8寸"},
}};

constexpr std::array<std::string_view, 5> kShops = {"星宝贝儿童摄影(西湖店)", "小天使影像(滨江店)",
                                                    "童年时光摄影(鼓楼店)", "萌宝纪念馆(南山店)",
                                                    "爱宝贝影楼(武侯店)"};

struct Area {
  std::string_view sheng;
  std::string_view shi;
  std::array<std::string_view, 3> qu;
};
constexpr std::array<Area, 4> kAreas = {{
    {"浙江省", "杭州市", {"西湖区", "滨江区", "余杭区"}},
    {"江苏省", "南京市", {"鼓楼区", "建邺区", "玄武区"}},
    {"广东省", "深圳市", {"南山区", "福田区", "宝安区"}},
    {"四川省", "成都市", {"武侯区", "锦江区", "高新区"}},
}};
constexpr std::array<std::string_view, 8> kRoads = {"文三路",   "江南大道", "中山北路", "深南大道",
                                                    "人民南路", "解放路",   "建设路",   "学院路"};

// Appends one given-name character and, in 70 of 100 cases, a second. The number of draws
// therefore varies, which shifts the values drawn after the name.
std::string PersonName(Rng& rng, std::string_view surname) {
  std::string name(surname);
  name += rng.Pick(kGivenChars);
  if (rng.Chance(70)) name += rng.Pick(kGivenChars);
  return name;
}

std::string Phone(Rng& rng) {
  std::string phone(rng.Pick(kPhonePrefixes));
  for (int i = 0; i < 8; ++i) phone += static_cast<char>('0' + rng.Between(0, 9));
  return phone;
}

std::string Compact(std::chrono::year_month_day d) {
  // Removing the hyphens turns a date such as 2024-05-01 into 20240501 for use in order numbers.
  std::string text = support::FormatDate(d);
  std::erase(text, '-');
  return text;
}

}  // namespace

std::uint64_t Hash(std::string_view text, std::uint64_t h) {
  // The bytes are taken as unsigned: a sign-extended UTF-8 byte would also flip the upper bits of
  // `h` and give another hash.
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

const std::vector<PickupPoint>& StandardPickupPoints() {
  // Built once on first use and kept until the program ends, so the returned reference and
  // references to its elements stay valid.
  static const std::vector<PickupPoint> points = {
      {"总店自提", "文三路388号钱江科技大厦1楼", "浙江省", "杭州市", "西湖区", "0571-88886666",
       "陈店长"},
      {"滨江门店", "江南大道1088号宝龙城3楼", "浙江省", "杭州市", "滨江区", "0571-86661234",
       "刘经理"},
      {"南京门店", "中山北路105号", "江苏省", "南京市", "鼓楼区", "025-83334567", "周小姐"},
      {"快递到家", "", "", "", "", "400-800-1234", "客服中心"},
  };
  return points;
}

std::vector<OrderLine> GenerateOrders(const OrderShape& shape, std::chrono::year_month_day date) {
  const std::string date_text = support::FormatDate(date);
  const std::int64_t day_number = std::chrono::sys_days(date).time_since_epoch().count();
  // The seed is mixed into the hash's starting value, so one date gives different orders under
  // different seeds. The + 1 here and the + 7 for packages keep the two kinds of content on
  // separate starting values.
  Rng rng(Hash(date_text, shape.seed * 0x9e3779b97f4a7c15ULL + 1));
  const auto& points = StandardPickupPoints();

  std::vector<OrderLine> lines;
  for (int k = 1; k <= shape.orders_per_day; ++k) {
    char order_id[32];
    std::snprintf(order_id, sizeof order_id, "QV%s%04d", Compact(date).c_str(), k);

    // Drawn before the names because the father and the baby share this surname, while the mother
    // gets her own.
    const std::string_view father_surname = rng.Pick(kSurnames);
    const std::string mother = PersonName(rng, rng.Pick(kSurnames));
    const std::string father = PersonName(rng, father_surname);
    const std::string baby = PersonName(rng, father_surname);
    const std::string mother_phone = Phone(rng);
    const std::string father_phone = Phone(rng);
    const std::string_view shop = rng.Pick(kShops);
    const PickupPoint& point = points[static_cast<std::size_t>(rng.Next() % points.size())];
    const Area& area = rng.Pick(kAreas);
    const std::string_view qu = rng.Pick(area.qu);
    const std::string street = std::string(rng.Pick(kRoads)) + std::to_string(rng.Between(1, 999)) +
                               "号" + std::to_string(rng.Between(1, 30)) + "幢" +
                               std::to_string(rng.Between(101, 2802)) + "室";
    const std::int64_t currentfc = rng.Chance(15) ? 2 : 1;
    // Up to two days before `date`. Subtracting in sys_days crosses month ends correctly:
    // 2024-03-01 less two days is 2024-02-28.
    const auto referred = std::chrono::sys_days(date) - std::chrono::days(rng.Between(0, 2));
    const std::string referred_text = support::FormatDate(std::chrono::year_month_day(referred));
    const std::int64_t urgent = rng.Chance(10) ? 1 : 0;

    const auto line_count = rng.Between(shape.min_lines_per_order, shape.max_lines_per_order);
    for (std::int64_t s = 1; s <= line_count; ++s) {
      const Product& product = rng.Pick(kProducts);
      OrderLine line;
      line.id = day_number * 1'000'000 + k * 100 + s;
      line.itemnum = product.itemnum;
      line.projectcount = rng.Between(1, 3);
      line.itemname = product.itemname;
      line.projectsname = product.projectsname;
      line.order_id = order_id;
      line.sorting = s;
      line.itemsize = product.itemsize;
      // From here on the values were drawn once per order, outside this loop, so the lines of one
      // order agree on people, shop, address and dates.
      line.wname = mother;
      line.wphone = mother_phone;
      line.mphone = father_phone;
      line.mname = father;
      line.bbname = baby;
      line.sp_shop_name = shop;
      // Only the key is stored, and it has to match an entry of StandardPickupPoints. The customer
      // address below is drawn independently of the pickup point.
      line.take_takaddress = point.key;
      line.address_sheng = area.sheng;
      line.address_shi = area.shi;
      line.address_qu = qu;
      line.address = street;
      line.currentfc = currentfc;
      line.targetdate = date_text;
      line.referreddate = referred_text;
      line.urgent = urgent;
      lines.push_back(std::move(line));
    }
  }
  return lines;
}

std::vector<PackageFile> GeneratePackageFiles(const PackageShape& shape,
                                              std::string_view package_name) {
  // shape.files is the total count, text files included. Zero or less gives an empty list, 1 gives
  // just the order text, 4 adds three photos, and 5 adds the notes file and three photos.
  std::vector<PackageFile> files;
  if (shape.files <= 0) return files;
  const std::uint64_t base = Hash(package_name, shape.seed * 0x9e3779b97f4a7c15ULL + 7);

  std::string info = "包名: " + std::string(package_name) + "\n";
  info += "说明: 请按订单核对照片数量与尺寸后制作。\n";
  info += "校验: " + std::to_string(base) + "\n";
  files.push_back({"订单信息.txt", std::move(info)});

  int photos = shape.files - 1;
  if (shape.files >= 5) {
    files.push_back({"design/notes.txt", "layout: two pages per spread\nbleed: 3mm\nfile set " +
                                             std::string(package_name) + "\n"});
    --photos;
  }
  for (int i = 1; i <= photos; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "photos/IMG_%04d.jpg", i);
    std::string data(shape.bytes_per_file, '\0');
    // Each photo has its own generator, seeded from the package hash and its number, so its bytes
    // do not depend on how many photos the package has.
    Rng rng(base + static_cast<std::uint64_t>(i));
    std::size_t pos = 0;
    while (pos < data.size()) {
      std::uint64_t v = rng.Next();
      // One draw supplies eight bytes, lowest first, by shifting rather than copying memory, so
      // the result is the same on any byte order. The second bound cuts the last draw short: a
      // 10-byte file uses two bytes of its second draw.
      for (int b = 0; b < 8 && pos < data.size(); ++b, v >>= 8U) {
        data[pos++] = static_cast<char>(v & 0xffU);
      }
    }
    // A JPEG start marker, so the files look like photos to anyone peeking.
    constexpr std::array<unsigned char, 4> kJpegStart = {0xff, 0xd8, 0xff, 0xe0};
    // Overwrites the first bytes, so the size stays as requested; a file shorter than four bytes
    // gets only part of the marker.
    for (std::size_t b = 0; b < kJpegStart.size() && b < data.size(); ++b) {
      data[b] = static_cast<char>(kJpegStart[b]);
    }
    files.push_back({name, std::move(data)});
  }
  return files;
}

namespace {

struct ArchiveDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryDeleter {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

Error ArchiveError(archive* a, std::string_view step) {
  // The text belongs to the archive and may be null, so it is copied into the Error while the
  // archive is still alive.
  const char* text = archive_error_string(a);
  return Error(std::string(step) + ": " + (text != nullptr ? text : "unknown archive error"));
}

// 2024-05-01 00:00:00 UTC: fixed so that the same package is the same bytes every time.
constexpr std::time_t kEntryTime = 1714521600;

[[nodiscard]] Result<void> AddEntry(archive* a, std::string_view path, unsigned type,
                                    std::string_view data, std::string_view symlink_target = {}) {
  // The entry must be complete before the header is written, and the data must follow the header.
  // Only regular files carry data: for a directory or a link `data` is ignored and the size is set
  // to 0.
  std::unique_ptr<archive_entry, EntryDeleter> entry(archive_entry_new());
  // The name's bytes as they are (UTF-8 here), set as the entry's own form so that
  // no conversion to the current locale's code page touches them and, the locale
  // not being asked, no UTF-8 flag is added: a packer that writes names unflagged.
  archive_entry_set_pathname(entry.get(), std::string(path).c_str());
  archive_entry_set_filetype(entry.get(), type);
  archive_entry_set_perm(entry.get(), type == AE_IFDIR ? 0755 : 0644);
  archive_entry_set_mtime(entry.get(), kEntryTime, 0);
  if (type == AE_IFLNK) {
    archive_entry_set_symlink(entry.get(), std::string(symlink_target).c_str());
  }
  archive_entry_set_size(entry.get(), type == AE_IFREG ? static_cast<la_int64_t>(data.size()) : 0);
  // Photos are stored as they are (they would not shrink); text is deflated.
  const bool store = path.ends_with(".jpg") || type != AE_IFREG;
  // The compression is a setting of the archive, not of the entry, and it applies to the entries
  // that follow. It is therefore chosen anew before each header.
  const int set = store ? archive_write_zip_set_compression_store(a)
                        : archive_write_zip_set_compression_deflate(a);
  if (set < ARCHIVE_OK) {
    return Fail(ArchiveError(a, "setting the compression"));
  }
  if (archive_write_header(a, entry.get()) != ARCHIVE_OK) {
    return Fail(ArchiveError(a, "writing the entry header of " + std::string(path)));
  }
  std::size_t written = 0;
  // Hands over at most 1 MiB per call and advances by what was accepted, so 2.5 MiB takes at least
  // three calls. Treating 0 as a failure keeps the loop from spinning without progress.
  while (type == AE_IFREG && written < data.size()) {
    const std::size_t n = std::min<std::size_t>(data.size() - written, 1U << 20U);
    const la_ssize_t r = archive_write_data(a, data.data() + written, n);
    if (r <= 0) return Fail(ArchiveError(a, "writing the data of " + std::string(path)));
    written += static_cast<std::size_t>(r);
  }
  if (archive_write_finish_entry(a) != ARCHIVE_OK) {
    return Fail(ArchiveError(a, "finishing " + std::string(path)));
  }
  return {};
}

[[nodiscard]] Result<void> WriteEntries(archive* a, const std::vector<PackageFile>& files,
                                        bool hostile) {
  std::vector<std::string> dirs;
  for (const auto& file : files) {
    const auto slash = file.path.rfind('/');
    if (slash == std::string::npos) continue;
    // The slash is kept, so "photos/IMG_0001.jpg" yields "photos/". Only the immediate parent gets
    // an entry, once per distinct directory and ahead of all files.
    std::string dir = file.path.substr(0, slash + 1);
    if (std::find(dirs.begin(), dirs.end(), dir) != dirs.end()) continue;
    if (auto r = AddEntry(a, dir, AE_IFDIR, {}); !r) return r;
    dirs.push_back(std::move(dir));
  }
  for (const auto& file : files) {
    if (auto r = AddEntry(a, file.path, AE_IFREG, file.data); !r) return r;
  }
  if (!hostile) return {};
  struct Extra {
    std::string_view path;
    unsigned type;
    std::string_view target;
  };
  // Order matters for the last two: the link "escape" must exist before the entry whose path runs
  // through it. "a..b.jpg" is an ordinary name that merely contains two dots, so a check that
  // looks for ".." anywhere would reject it needlessly. The link ignores the text passed as data.
  constexpr std::array<Extra, 7> kExtras = {{
      {"../evil-parent.txt", AE_IFREG, {}},
      {"a/../evil-dotdot.txt", AE_IFREG, {}},
      {"a..b.jpg", AE_IFREG, {}},
      {"C:\\evil-drive.txt", AE_IFREG, {}},
      {"/tmp/quorvel-sim-evil-absolute.txt", AE_IFREG, {}},
      {"escape", AE_IFLNK, ".."},
      {"escape/evil-through-link.txt", AE_IFREG, {}},
  }};
  for (const auto& extra : kExtras) {
    if (auto r = AddEntry(a, extra.path, extra.type, "must not be written\n", extra.target); !r) {
      return r;
    }
  }
  return {};
}

}  // namespace

Result<void> WriteZip(const std::filesystem::path& target, const std::vector<PackageFile>& files,
                      bool hostile) {
  // Placed beside the target so that the rename stays within one directory and the final name
  // appears only once the archive is complete.
  const std::filesystem::path temp = target.string() + ".part";
  {
    std::unique_ptr<archive, ArchiveDeleter> a(archive_write_new());
    if (archive_write_set_format_zip(a.get()) != ARCHIVE_OK) {
      return Fail(ArchiveError(a.get(), "choosing the zip format"));
    }
    // Windows paths are wide: the narrow call would read them in the ANSI code page.
#ifdef _WIN32
    const int opened = archive_write_open_filename_w(a.get(), temp.c_str());
#else
    const int opened = archive_write_open_filename(a.get(), temp.c_str());
#endif
    if (opened != ARCHIVE_OK) {
      return Fail(ArchiveError(a.get(), "creating " + temp.string()));
    }
    auto written = WriteEntries(a.get(), files, hostile);
    // Closing writes the ZIP's central directory, so its result counts as much as that of the
    // entries. It also runs after a failed entry, which releases the file before it is removed.
    const bool closed = archive_write_close(a.get()) == ARCHIVE_OK;
    if (!written || !closed) {
      std::error_code ec;
      std::filesystem::remove(temp, ec);
      // A failed entry is reported ahead of a failed close, and the outcome of the removal is
      // ignored so that it cannot hide the real error.
      return written ? Fail(ArchiveError(a.get(), "closing " + temp.string())) : written;
    }
  }
  std::error_code ec;
  std::filesystem::rename(temp, target, ec);
  if (ec) return Fail("renaming " + temp.string() + ": " + ec.message(), ec.value());
  return {};
}

}  // namespace quorvel::factorysim::detail
