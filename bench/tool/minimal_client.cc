// minimal_client BASE_URL NETRC_FILE TREE: the least an archiving client
// must do per document, as a yardstick for the tool. For each TREE/*/data.bin
// in name order it reserves a document id (POST /archives/A1/docids) and
// uploads the file as its component "data" (PUT .../comps/data?mode=create)
// over one kept-alive connection, with the Basic logon of NETRC_FILE (the
// password is never on a command line). Nothing is written back. It stops
// at the first failure; exit status 0 when every document was stored.
#include <curl/curl.h>
#include <dirent.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

size_t collect(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// The data files of the documents below `tree`, in name order.
std::vector<std::string> dataFiles(const std::string& tree) {
  std::vector<std::string> files;
  DIR* dir = opendir(tree.c_str());
  if (!dir) return files;
  while (struct dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::string file = tree + "/" + e->d_name + "/data.bin";
    struct stat st;
    if (stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) files.push_back(file);
  }
  closedir(dir);
  std::sort(files.begin(), files.end());
  return files;
}

// Performs the prepared request; true on a 2xx answer.
bool ok(CURL* c, const char* what) {
  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (rc == CURLE_OK && status / 100 == 2) return true;
  fprintf(stderr, "%s: %s, HTTP %ld\n", what, curl_easy_strerror(rc), status);
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: minimal_client BASE_URL NETRC_FILE TREE\n");
    return 2;
  }
  const std::string base = argv[1];
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* c = curl_easy_init();
  if (!c) return 1;
  curl_easy_setopt(c, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_REQUIRED));
  curl_easy_setopt(c, CURLOPT_NETRC_FILE, argv[2]);
  curl_easy_setopt(c, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(c, CURLOPT_UPLOAD_BUFFERSIZE, 1024L * 1024);
  struct curl_slist* headers = curl_slist_append(nullptr, "Expect:");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  std::string answer;
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);

  int failed = 0;
  for (const std::string& file : dataFiles(argv[3])) {
    answer.clear();
    curl_easy_setopt(c, CURLOPT_UPLOAD, 0L);
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, 0L);
    curl_easy_setopt(c, CURLOPT_URL, (base + "/archives/A1/docids").c_str());
    if (!ok(c, "reserve")) {
      ++failed;
      break;
    }
    std::string id = answer.substr(0, answer.find_first_of("\r\n"));
    FILE* in = fopen(file.c_str(), "rb");
    struct stat st;
    if (!in || fstat(fileno(in), &st) != 0) {
      perror(file.c_str());
      if (in) fclose(in);
      ++failed;
      break;
    }
    answer.clear();
    curl_easy_setopt(c, CURLOPT_POST, 0L);
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_READDATA, in);
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(st.st_size));
    curl_easy_setopt(c, CURLOPT_URL,
                     (base + "/archives/A1/docs/" + id + "/comps/data?mode=create").c_str());
    bool stored = ok(c, "upload");
    fclose(in);
    if (!stored) {
      ++failed;
      break;
    }
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  curl_global_cleanup();
  return failed ? 1 : 0;
}
