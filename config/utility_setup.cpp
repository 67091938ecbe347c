// The start of every historian utility: attach, read the standard options
// "a:d:r:s:w:", check them against what the utility accepts and requires,
// and end the process with a message and an exit code when something is
// wrong.  Exit code 2 means a repository name that matches no repository;
// every other failure ends with 1.  Every exit after the attach detaches.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/decimal.h"
#include "common/message_format.h"
#include "common/status_codes.h"
#include "config/repository_views.h"
#include "xolsys.h"

namespace {

constexpr const char* kOptions = "a:d:r:s:w:";
constexpr std::int32_t kDefaultW = 600;

// The word of a UtilityOptionSpec: 0 refused, 1 required, else optional.
constexpr std::int32_t kRefused = 0;
constexpr std::int32_t kRequired = 1;

[[noreturn]] void detach_and_exit(AttachContext* context, int code) {
  xol_internal_close(context->image, context);
  std::fflush(stdout);
  std::exit(code);
}

void print_status_text(StatusCode code) { std::fputs(xol_get_message(code), stdout); }

struct Given {
  bool r = false, a = false, d = false, w = false;
};

}  // namespace

extern "C" XOL_API void xol_utility_setup(int argc, char** argv, AttachContext* context,
                                          const UtilityOptionSpec* accepted,
                                          const char* usage_file) {
  const StatusCode attached = xol_internal_open(context);
  if (attached != 0) {
    print_status_text(attached);
    std::fflush(stdout);
    std::exit(1);
  }

  context->rep = -1;
  context->arc = -1;
  context->directory[0] = '\0';
  context->s_i = context->s_u = context->s_r = context->s_w = 0;
  context->w_value = kDefaultW;
  opterr = 0;

  Given given;
  std::int32_t arc_number = 0;  // -a as given, counted from 1
  bool usage_error = false;
  int option;
  while (!usage_error && (option = vyr_getopt(argc, argv, kOptions)) != -1) {
    switch (option) {
      case 'a':
        if (accepted->opt_a == kRefused) {
          usage_error = true;
          break;
        }
        arc_number = xol::parse_decimal(optarg);
        // Kept in range: the smallest number has no predecessor.
        context->arc = arc_number == INT32_MIN ? INT32_MIN : arc_number - 1;
        given.a = true;
        break;
      case 'd': {
        if (accepted->opt_d == kRefused) {
          usage_error = true;
          break;
        }
        // A longer directory does not fit the field and is cut.
        const std::size_t n = strnlen(optarg, sizeof context->directory - 1);
        std::memcpy(context->directory, optarg, n);
        context->directory[n] = '\0';
        given.d = true;
        break;
      }
      case 'r': {
        if (accepted->opt_r == kRefused) {
          usage_error = true;
          break;
        }
        const std::int32_t index = xol_find_repository(optarg, context);
        if (index < 0) {
          xol::print_catalogue_text(xol_get_message(kRepositoryDoesNotExist), optarg);
          detach_and_exit(context, 2);
        }
        context->rep = index;
        given.r = true;
        break;
      }
      case 's': {
        // The letter is turned to upper case in the argument itself.
        optarg[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(optarg[0])));
        std::int32_t word = kRefused;
        std::int32_t* flag = nullptr;
        switch (optarg[0]) {
          case 'I':
            word = accepted->opt_s_i;
            flag = &context->s_i;
            break;
          case 'U':
            word = accepted->opt_s_u;
            flag = &context->s_u;
            break;
          case 'R':
            word = accepted->opt_s_r;
            flag = &context->s_r;
            break;
          case 'W':
            word = accepted->opt_s_w;
            flag = &context->s_w;
            break;
          default:
            break;
        }
        if (flag == nullptr || word == kRefused) {
          usage_error = true;
        } else {
          *flag = 1;
        }
        break;
      }
      case 'w':
        if (accepted->opt_w == kRefused) {
          usage_error = true;
          break;
        }
        context->w_value = xol::parse_decimal(optarg);
        given.w = true;
        break;
      default:  // an option outside the string, or one without its value
        usage_error = true;
        break;
    }
  }

  if (!usage_error) {
    usage_error =
        (accepted->opt_r == kRequired && !given.r) || (accepted->opt_a == kRequired && !given.a) ||
        (accepted->opt_d == kRequired && !given.d) || (accepted->opt_w == kRequired && !given.w) ||
        (accepted->opt_s_i == kRequired && !context->s_i) ||
        (accepted->opt_s_u == kRequired && !context->s_u) ||
        (accepted->opt_s_r == kRequired && !context->s_r) ||
        (accepted->opt_s_w == kRequired && !context->s_w);
  }
  if (usage_error) {
    xol_output_message(usage_file);
    detach_and_exit(context, 1);
  }

  const std::int32_t repositories = xol::config::repository_view_count(context);
  if (context->rep < 0) context->rep = context->image->header.default_rep;

  if (given.a) {
    // A default repository outside the image has no file sets to choose from.
    const bool known = context->rep >= 0 && context->rep < repositories;
    const std::int32_t arcs = known ? context->repositories[context->rep].record->number_arcs : 0;
    if (context->arc < 0 || context->arc >= arcs) {
      xol::print_catalogue_text(xol_get_message(kFileSetDoesNotExistRepository), arc_number);
      detach_and_exit(context, 1);
    }
  }
  if (context->s_r && context->s_w) {
    print_status_text(kOptionsSRAndSW);
    detach_and_exit(context, 1);
  }
  if (context->s_i && context->s_u) {
    print_status_text(kOptionsSIAndSU);
    detach_and_exit(context, 1);
  }
}
