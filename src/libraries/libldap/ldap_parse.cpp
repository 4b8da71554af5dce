// Result parsers: ldap_parse_result, SASL bind and extended results, and the
// password-policy response control.
#include <cstdlib>
#include <cstring>

#include "libdebug/debug.h"
#include "libldap/ldap_controls.h"
#include "libldap/ldap_error.h"
#include "libldap/ldap_extended.h"
#include "libldap/ldap_init.h"
#include "libldap/ldap_message.h"

namespace {

// Turns received messages into result codes, texts, referrals, credentials and controls for the
// caller. The message parsers clear the outputs, decode through a view of the message, and free
// the message if asked once nothing more is read from it. Values the caller did not ask for are
// freed before returning. The SASL and extended parsers have a direct form, which the public form
// wraps in ldap_start_operation and ldap_end_operation. The password-policy parser needs no
// session and works on a control list already taken from a message.
constexpr ber_tag_t kReferralTag = 0xA3;
constexpr ber_tag_t kSaslCredsTag = 0x87;

constexpr ber_tag_t kPwdWarning = 0x80;       // warning, vendor form
constexpr ber_tag_t kPwdWarningRfc = 0xA0;    // warning [0] as published
constexpr ber_tag_t kPwdError = 0x81;
// Equal to kPwdError, so only the position in the value tells a grace count from an error.
constexpr ber_tag_t kPwdGraceTag = 0x81;      // inside a warning: grace logins
// An error code of 0 in the control is reported as 3 and a 1 as 4, so a reported 0 can mean that
// there was no error.
constexpr int kPwdErrorBase = 3;               // error codes follow the two warnings

// The first message of the chain that is neither an entry nor a reference.
LDAPMessage *first_result(LDAPMessage *m) {
  // A chain of nothing but entries and references gives null, which ldap_parse_result answers with
  // LDAP_OPERATIONS_ERROR.
  for (; m != nullptr; m = ldap_chain_next(m))
    if (m->msg_type != LDAP_RES_SEARCH_ENTRY && m->msg_type != LDAP_RES_SEARCH_REFERENCE) return m;
  return nullptr;
}

// Owns what decode_result allocated until hand_out moves it to the caller. Unfilled and moved
// fields are null, so release frees just what is left, after a success as well as after a failure
// halfway.
struct ParsedResult {
  ber_int_t code = 0;
  char *matched = nullptr;
  char *text = nullptr;
  char **referrals = nullptr;
  LDAPControl **ctrls = nullptr;

  void release() {
    free(matched);
    free(text);
    ldap_value_free(referrals);
    ldap_control_free(ctrls);
    *this = ParsedResult{};
  }
};

// May return an error with some fields of out already filled, so the caller has to release it in
// either case.
int decode_result(LDAPMessage *res, bool want_referrals, bool want_ctrls, ParsedResult *out) {
  BerElement view;
  // The view must be set up before anything is scanned from it. The scan opens the result sequence
  // and takes code, matched name and text, which leaves the view at the optional fields.
  if (!ldap_msg_view(res, &view) || fber_scanf(&view, "{iaa", &out->code, &out->matched, &out->text) == LBER_ERROR ||
      !ldap_result_code_valid(out->code))
    return LDAP_DECODING_ERROR;
  LDAP_TRACE(LDAP_DBG_ERROR, "ldap_parse_result: msgid=%d, resulttype=%d, resultcode=%d\n", res->msg_id,
             static_cast<int>(res->msg_type), out->code);
  // The referral field is optional: only a [3] element is one.
  if (out->code == LDAP_REFERRAL && fber_peek_tag(&view, nullptr) == kReferralTag) {
    // When nobody wants the list the element is still stepped over, and failing to do so is a
    // decoding error as well.
    if (want_referrals) {
      if (fber_scanf(&view, "{v}", &out->referrals) == LBER_ERROR) return LDAP_DECODING_ERROR;
    } else if (fber_skip_element(&view) != 0) {
      return LDAP_DECODING_ERROR;
    }
  }
  // Controls are read from the message, not from the view, so they do not depend on how far the
  // view has moved.
  if (want_ctrls) return ldap_get_msg_controls(res, &out->ctrls);
  return LDAP_SUCCESS;
}

// Moves ownership to the caller. The source is nulled so that the cleanup afterwards does not free
// what the caller now holds; with a null place the value stays behind and that cleanup frees it.
template <typename T>
void hand_out(T **place, T **value) {
  if (place != nullptr) {
    *place = *value;
    *value = nullptr;
  }
}

// One password-policy control value. Fills the three outputs; false on a
// decoding failure.
bool parse_pwdpolicy_value(const struct berval *value, int *err, int *warn, int *res) {
  // This element is freed at the single exit below, so failures from here on clear ok instead of
  // returning.
  BerElement *ber = fber_init2(value);
  if (ber == nullptr) return false;
  bool ok = true;
  ber_tag_t tag = 0;
  ber_int_t n = 0;
  // The first tag inside the sequence selects the form of the rest.
  if (fber_scanf(ber, "{t", &tag) == LBER_ERROR) {
    LDAP_TRACE(LDAP_DBG_ERROR, "ldap_parse_pwdpolicy_response: Bad fber_scanf for first tag\n");
    ok = false;
  } else if (tag == kPwdWarning) {
    LDAP_TRACE(LDAP_DBG_ERROR, "ldap_parse_pwdpolicy_response: have LDAP_PWDPOLICY_WARNING\n");
    // In this form the number sits inside one more constructed element, hence the extra brace in
    // the second scan.
    if (fber_scanf(ber, "{") == LBER_ERROR || fber_scanf(ber, "t{i", &tag, &n) == LBER_ERROR) {
      LDAP_TRACE(LDAP_DBG_ERROR, "ldap_parse_pwdpolicy_response: bad fber_scanf(s) for LDAP_PWDPOLICY_WARNING\n");
      ok = false;
    } else {
      *warn = tag == kPwdGraceTag ? LDAP_PWDPOLICY_WARN_GRACE : LDAP_PWDPOLICY_WARN_EXPIRING;
      *res = n;
    }
  } else if (tag == kPwdWarningRfc) {
    // Only this form looks for an error behind the warning, and finding none is not a failure. A
    // warning followed by an error code of 1 fills all three outputs, with the error reported as
    // 4.
    LDAP_TRACE(LDAP_DBG_ERROR, "ldap_parse_pwdpolicy_response: have OPENLDAP_PWDPOLICY_WARNING\n");
    // The inner tag tells the kind of warning: tag 0x81 with the number 2 means two grace logins,
    // and a different tag makes it an expiry warning with the number as its result.
    if (fber_scanf(ber, "{") == LBER_ERROR || fber_scanf(ber, "ti", &tag, &n) == LBER_ERROR) {
      LDAP_TRACE(LDAP_DBG_ERROR,
                 "ldap_parse_pwdpolicy_response: bad fber_scanf(s) for OPENLDAP_PWDPOLICY_WARNING\n");
      ok = false;
    } else {
      *warn = tag == kPwdGraceTag ? LDAP_PWDPOLICY_WARN_GRACE : LDAP_PWDPOLICY_WARN_EXPIRING;
      *res = n;
      // An error may follow the warning.
      if (fber_scanf(ber, "ti", &tag, &n) != LBER_ERROR && tag == kPwdError) *err = n + kPwdErrorBase;
    }
  } else if (tag == kPwdError) {
    LDAP_TRACE(LDAP_DBG_ERROR, "ldap_parse_pwdpolicy_response: have LDAP_PWDPOLICY_ERROR\n");
    // Kept so that the second attempt starts from the same place, since a failed scan may have
    // moved the pointer.
    char *start = ber->ber_ptr;
    // Guesses which form to try first. A plain error such as 81 01 00 takes three bytes, while a
    // nested one such as 81 03 0A 01 00 takes five. A wrong guess costs only the retry with the
    // other form.
    bool rfc = ber->ber_end - ber->ber_ptr < 4;
    ber_int_t e = 0;
    bool decoded;
    if (rfc) {
      LDAP_TRACE(LDAP_DBG_ERROR, "ldap_parse_pwdpolicy_response: LDAP_PWDPOLICY_ERROR (RFC)\n");
      decoded = fber_scanf(ber, "e}", &e) != LBER_ERROR;
      if (!decoded) {
        ber->ber_ptr = start;
        decoded = fber_scanf(ber, "{e}}", &e) != LBER_ERROR;
      }
    } else {
      LDAP_TRACE(LDAP_DBG_ERROR, "ldap_parse_pwdpolicy_response: LDAP_PWDPOLICY_ERROR (nonRFC)\n");
      decoded = fber_scanf(ber, "{e}}", &e) != LBER_ERROR;
      if (!decoded) {
        ber->ber_ptr = start;
        decoded = fber_scanf(ber, "e}", &e) != LBER_ERROR;
      }
    }
    if (!decoded) {
      if (rfc)
        LDAP_TRACE(LDAP_DBG_ERROR,
                   "ldap_parse_pwdpolicy_response: both RFC decoding failed and non RFC decoding failed.\n");
      else
        LDAP_TRACE(LDAP_DBG_ERROR,
                   "ldap_parse_pwdpolicy_response: both non RFC decoding failed and RFC decoding failed.\n");
      ok = false;
    } else {
      *err = e + kPwdErrorBase;
    }
  }
  // A first tag that is none of the three known ones also arrives here, with ok still true and the
  // outputs untouched.
  fber_free(ber);
  return ok;
}

// A result of the wrong type is refused (the caller answers 89) and
// recorded as session error `recorded`; a caller that gave the message
// away gets it freed whatever it was.
bool refuse_unless_type(LDAP *ld, LDAPMessage *res, uint32_t type, int freeit, int recorded) {
  // Validation comes before msg_type is read, so the type of an invalid message is not looked at.
  if (res != nullptr && ldap_validate_msg(res) && res->msg_type == type) return false;
  // A message that fails validation is not freed, even if the caller gave it away.
  if (freeit && res != nullptr && ldap_validate_msg(res)) ldap_msgfree_direct(res);
  ldap_set_lderrno(ld, recorded, nullptr, nullptr);
  return true;
}

}  // namespace

extern "C" {

int ldap_parse_result(LDAP *ld, LDAPMessage *res, int *errcodep, char **matcheddnp, char **errmsgp,
                      char ***referralsp, LDAPControl ***serverctrlsp, int freeit) {
  // On this early return the outputs are not cleared and the message is not freed, whatever freeit
  // says.
  if (ldap_start_operation(ld) != LDAP_SUCCESS) return LDAP_PARAM_ERROR;
  if (errcodep) *errcodep = 0;
  if (matcheddnp) *matcheddnp = nullptr;
  if (errmsgp) *errmsgp = nullptr;
  if (referralsp) *referralsp = nullptr;
  if (serverctrlsp) *serverctrlsp = nullptr;

  LDAPMessage *result = (res != nullptr && ldap_validate_msg(res)) ? first_result(res) : nullptr;
  int answer;
  ParsedResult parsed;
  if (result == nullptr) {
    LDAP_TRACE(LDAP_DBG_ERROR, "ldap_parse_result: NULLMSG passed\n");
    answer = LDAP_OPERATIONS_ERROR;
  } else {
    answer = decode_result(result, referralsp != nullptr, serverctrlsp != nullptr, &parsed);
  }
  // Frees from the head the caller passed, not from the result found inside the chain. This has to
  // wait until decoding is done.
  if (freeit && res != nullptr && ldap_validate_msg(res)) ldap_msgfree_direct(res);
  // The answer tells whether decoding worked, not what the server decided: a bind refused with
  // code 49 returns LDAP_SUCCESS here and puts 49 in the caller's error code.
  if (answer == LDAP_SUCCESS) {
    if (errcodep) *errcodep = parsed.code;
    hand_out(matcheddnp, &parsed.matched);
    hand_out(errmsgp, &parsed.text);
    hand_out(referralsp, &parsed.referrals);
    hand_out(serverctrlsp, &parsed.ctrls);
  }
  // Frees the values whose output pointer was null, or all of them after a failure.
  parsed.release();
  ldap_end_operation(ld);
  return answer;
}

int ldap_parse_sasl_bind_result_direct(LDAP *ld, LDAPMessage *res, struct berval **servercredp, int freeit) {
  LDAP_TRACE(LDAP_DBG_ANY, "ldap_parse_sasl_bind_result_direct \n");
  if (servercredp != nullptr) *servercredp = nullptr;
  if (refuse_unless_type(ld, res, LDAP_RES_BIND, freeit, LDAP_PARAM_ERROR)) return LDAP_PARAM_ERROR;
  BerElement view;
  ber_int_t code = 0;
  char *matched = nullptr;
  char *text = nullptr;
  bool decoded = ldap_msg_view(res, &view) && fber_scanf(&view, "{iaa", &code, &matched, &text) != LBER_ERROR &&
                 ldap_result_code_valid(code);
  // Done whatever the server's code is, because a SASL bind of several steps carries credentials
  // along with the nonzero code LDAP_SASL_BIND_IN_PROGRESS.
  if (decoded && servercredp != nullptr) {
    // The credentials are optional; what follows may be the controls.
    if (fber_peek_tag(&view, nullptr) != kSaslCredsTag || fber_scanf(&view, "O}", servercredp) == LBER_ERROR) {
      *servercredp = nullptr;
      LDAP_TRACE(LDAP_DBG_API,
                 "ldap_parse_sasl_bind_result_direct: No credentials were returned from the server for the "
                 "sasl_bind\n");
    }
  }
  // Both texts were decoded only to reach the fields behind them.
  free(matched);
  free(text);
  if (freeit) ldap_msgfree_direct(res);

  int rc;
  if (!decoded) {
    rc = LDAP_DECODING_ERROR;
  } else if (code != LDAP_SUCCESS) {
    LDAP_TRACE(LDAP_DBG_API,
               "ldap_parse_sasl_bind_result_direct: msgrc in ldap_sasl_bind returned non-zero value of 0x%x \n",
               static_cast<unsigned>(code));
    // The server's code becomes the return value, so unlike in ldap_parse_result a nonzero return
    // need not mean a decoding problem.
    rc = code;
  } else {
    rc = LDAP_SUCCESS;
  }
  // Success is not recorded here. The public form clears the session error beforehand; a caller of
  // the direct form keeps whatever was there.
  if (rc != LDAP_SUCCESS) ldap_set_lderrno(ld, rc, nullptr, nullptr);
  LDAP_TRACE(LDAP_DBG_API, "ldap_parse_sasl_bind_result_direct: rc=%d\n", rc);
  return rc;
}

int ldap_parse_sasl_bind_result(LDAP *ld, LDAPMessage *res, struct berval **servercredp, int freeit) {
  LDAP_TRACE(LDAP_DBG_API, "ldap_parse_sasl_bind_result: ld(%p) res(%p)servercredp(%p) freeit(%d)\n",
             static_cast<void *>(ld), static_cast<void *>(res), static_cast<void *>(servercredp), freeit);
  if (ldap_start_operation(ld) != LDAP_SUCCESS) return LDAP_PARAM_ERROR;
  ldap_set_lderrno(ld, LDAP_SUCCESS, nullptr, nullptr);
  int rc = ldap_parse_sasl_bind_result_direct(ld, res, servercredp, freeit);
  ldap_end_operation(ld);
  return rc;
}

int ldap_parse_extended_result_direct(LDAP *ld, LDAPMessage *res, char **resultoidp, struct berval **resultdatap,
                                      int freeit, LDAPControl ***serverctrlsp) {
  if (serverctrlsp != nullptr) *serverctrlsp = nullptr;
  if (resultoidp != nullptr) *resultoidp = nullptr;
  if (resultdatap != nullptr) *resultdatap = nullptr;
  // Not an extended response: the answer says so, the session keeps no error.
  if (refuse_unless_type(ld, res, LDAP_RES_EXTENDED, freeit, LDAP_SUCCESS)) return LDAP_PARAM_ERROR;
  ber_int_t code = 0;
  char *oid = nullptr;
  struct berval *data = nullptr;
  LDAPControl **ctrls = nullptr;
  int answer = dz::ext::read_extended_response(res, &code, &oid, &data);
  // A refusal by the server becomes the answer, and the name and data that came with it are then
  // freed rather than handed out.
  if (answer == LDAP_SUCCESS && code != LDAP_SUCCESS) answer = code;
  if (answer == LDAP_SUCCESS) {
    if (oid == nullptr && resultoidp != nullptr)
      LDAP_TRACE(LDAP_DBG_API, "ldap_parse_extended_result_direct: No optional oid returned\n");
    if (data == nullptr && resultdatap != nullptr)
      LDAP_TRACE(LDAP_DBG_API, "ldap_parse_extended_result_direct: No optional data returned\n");
    // Needs the message, so it runs before the message is freed. If the controls cannot be read
    // the whole call fails, and name and data are withheld too.
    if (serverctrlsp != nullptr) answer = ldap_get_msg_controls(res, &ctrls);
  }
  if (freeit) ldap_msgfree_direct(res);
  if (answer == LDAP_SUCCESS) {
    hand_out(resultoidp, &oid);
    hand_out(resultdatap, &data);
    hand_out(serverctrlsp, &ctrls);
  }
  // After hand_out these are null for what the caller took, so only the rest is freed.
  free(oid);
  ber_free_berval(data);
  ldap_control_free(ctrls);
  ldap_set_lderrno(ld, answer, nullptr, nullptr);
  return answer;
}

int ldap_parse_extended_result_ext(LDAP *ld, LDAPMessage *res, char **resultoidp, struct berval **resultdatap,
                                   int freeit, LDAPControl ***serverctrlsp) {
  LDAP_TRACE(LDAP_DBG_API,
             "ldap_parse_extended_result: ld(%p), res(%p), resultoidp(%p), resultdata(%p), freeit(%d)\n",
             static_cast<void *>(ld), static_cast<void *>(res), static_cast<void *>(resultoidp),
             static_cast<void *>(resultdatap), freeit);
  if (ldap_start_operation(ld) != LDAP_SUCCESS) return LDAP_PARAM_ERROR;
  ldap_set_lderrno(ld, LDAP_SUCCESS, nullptr, nullptr);
  int rc = ldap_parse_extended_result_direct(ld, res, resultoidp, resultdatap, freeit, serverctrlsp);
  ldap_end_operation(ld);
  return rc;
}

int ldap_parse_extended_result(LDAP *ld, LDAPMessage *res, char **resultoidp, struct berval **resultdatap,
                               int freeit) {
  // The null control output means that the controls are not read, so bad ones cannot fail this
  // call.
  return ldap_parse_extended_result_ext(ld, res, resultoidp, resultdatap, freeit, nullptr);
}

int ldap_parse_pwdpolicy_response(LDAPControl **serverctrls, int *controlerr, int *controlwarn, int *controlres) {
  // All four pointers are required, and nothing is written if one is missing.
  if (serverctrls == nullptr || controlerr == nullptr || controlwarn == nullptr || controlres == nullptr) {
    LDAP_TRACE(LDAP_DBG_ERROR,
               "ldap_parse_pwdpolicy_response: Bad params serverControls(%p), controlerr(%p), controlwarn(%p), "
               "controlres(%p)\n",
               static_cast<void *>(serverctrls), static_cast<void *>(controlerr), static_cast<void *>(controlwarn),
               static_cast<void *>(controlres));
    return LDAP_PARAM_ERROR;
  }
  LDAP_TRACE(LDAP_DBG_API, "ldap_parse_pwdpolicy_response\n");
  *controlerr = *controlwarn = *controlres = 0;
  for (size_t i = 0; serverctrls[i] != nullptr; i++) {
    const LDAPControl *c = serverctrls[i];
    if (c->ldctl_oid == nullptr || std::strcmp(c->ldctl_oid, LDAP_CONTROL_PWDPOLICY) != 0) continue;
    // A matching control without a value is passed over, not treated as an error.
    if (c->ldctl_value.bv_val == nullptr || c->ldctl_value.bv_len == 0) continue;
    // If several controls match, each is parsed and later values overwrite earlier ones. One that
    // fails to decode ends the loop and also clears what earlier ones reported.
    if (!parse_pwdpolicy_value(&c->ldctl_value, controlerr, controlwarn, controlres)) {
      *controlerr = *controlwarn = *controlres = 0;
      return LDAP_DECODING_ERROR;
    }
  }
  // A list without a matching control ends here too, with all three outputs 0.
  return LDAP_SUCCESS;
}

}  // extern "C"
