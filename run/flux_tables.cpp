#include <array>

#include "model/rates.hpp"
#include "run/number_text.hpp"
#include "run/reports.hpp"

namespace cb {

namespace {

// Final-state terms shared by the three tables, formed once before any line.
struct FinalTerms {
  Real exp_u, D;
  Real NC, KC, LC, NKCC, LKCC;
  Real ENC, EKC, ELC, ENKCC, ELKCC;
};

FinalTerms final_terms(const ModelParams& p, const CellState& s) {
  FinalTerms f;
  f.exp_u = exp(s.U);
  f.D = 1.0 - f.exp_u;
  f.NC = na_cl_term(p, s);
  f.KC = k_cl_term(p, s);
  f.LC = li_cl_term(p, s);
  f.NKCC = na_k_2cl_term(p, s);
  f.LKCC = li_k_2cl_term(p, s);
  f.ENC = -s.na * s.cl * p.inc;
  f.EKC = -s.k * s.cl * p.ikc;
  f.ELC = -s.l * s.cl * p.ilc;
  f.ENKCC = -s.na * s.k * s.cl * s.cl * p.inkcc;
  f.ELKCC = -s.l * s.k * s.cl * s.cl * p.ilkcc;
  return f;
}

// A row's ten entries are each formed just before they are written, so a
// fault leaves the entries before it in the file.
template <class... Entries>
void write_row(ResultsFile& out, std::string_view label, Entries&&... entries) {
  static_assert(sizeof...(entries) == 10);
  write_text(out, label);
  (write_real(out, entries(), 8, 4), ...);
  write_line_end(out);
}

constexpr std::string_view kNa = "*            Na ";
constexpr std::string_view kK = "*            K  ";
constexpr std::string_view kLi = "*            Li ";
constexpr std::string_view kCl = "*            Cl ";

Real zero() {
  return 0.0;
}

// A cation's channel efflux perm * U * c * exp(U) / D, in that grouping, with
// the same limit as channel_flux where D is exactly 0.
Real channel_efflux(Real perm, Real U, Real c, Real exp_u, Real D) {
  if (D == 0.0) return -(perm * (c * exp_u));
  const Real scaled = perm * U;
  return ((scaled * c) * exp_u) / D;
}

// The pump's K influx over the K influx through K-Cl, Na-K-2Cl, Li-K-2Cl and
// the channel (the channel term subtracted as pk * U * k0 / D).
OsorValue osor_ratio(const ModelParams& p, const CellState& s, Real D) {
  const Real numerator = (p.beta / p.gamma) * s.na;
  Real denominator = p.ikc * p.k0 * p.cl0;
  denominator = denominator + p.inkcc * p.na0 * p.k0 * p.cl0 * p.cl0;
  denominator = denominator + p.ilkcc * p.l0 * p.k0 * p.cl0 * p.cl0;
  denominator = denominator - channel_flux(p.pk, s.U, p.k0, D);
  if (denominator == 0.0) return {false, 0.0};
  return {true, numerator / denominator};
}

}  // namespace

OsorValue write_flux_tables(ResultsFile& out, const ModelParams& p, const CellState& s) {
  SiteScope site(Site::kFluxTables);
  const FinalTerms f = final_terms(p, s);
  const Real U = s.U;
  const Real D = f.D;
  const Real eu = f.exp_u;

  auto li_na_exchange = [&] { return li_na_exchange_term(p, s); };

  write_text(out,
             "*        Net_flux  PUMPN  PUMPL  Channel     NC      LC      LN      NN      KC     "
             "NKCC    LKCC    ");
  write_line_end(out);
  write_row(
      out, kNa, [&] { return -p.beta * s.na; }, zero,
      [&] { return channel_flux(p.pna, U, eu * s.na - p.na0, D); }, [&] { return f.NC; }, zero,
      li_na_exchange, zero, zero, [&] { return f.NKCC; }, zero);
  write_row(
      out, kK, [&] { return p.beta / p.gamma * s.na; }, [&] { return p.alpha / p.gamma * s.l; },
      [&] { return channel_flux(p.pk, U, eu * s.k - p.k0, D); }, zero, zero, zero, zero,
      [&] { return f.KC; }, [&] { return f.NKCC; }, [&] { return f.LKCC; });
  write_row(
      out, kLi, zero, [&] { return -p.alpha * s.l; },
      [&] { return channel_flux(p.pl, U, eu * s.l - p.l0, D); }, zero,
      [&] {
        if (p.l0 == 0.0 || p.cl0 == 0.0) return f.LC;
        const Real scale = p.ilc * p.l0 * p.cl0;
        const Real ratio = s.l * s.cl / p.l0 / p.cl0;
        return scale * (1.0 - ratio);
      },
      [&] {
        const Real exchange = p.na0 * s.l - s.na * p.l0;
        return -p.kln * exchange;
      },
      zero, zero, zero, [&] { return f.LKCC; });
  write_row(
      out, kCl, zero, zero, [&] { return channel_flux(p.pcl, U, s.cl - eu * p.cl0, D); },
      [&] { return f.NC; }, [&] { return f.LC; }, zero, zero, [&] { return f.KC; },
      [&] { return 2.0 * f.NKCC; }, [&] { return 2.0 * f.LKCC; });

  write_text(out,
             "*        Influx    PUMPN   PUMPL IChannel  INC     ILC     ILN      INN      IKC    "
             "INKCC  ILKCC");
  write_line_end(out);
  write_row(
      out, kNa, zero, zero, [&] { return channel_flux(-p.pna, U, p.na0, D); },
      [&] { return p.inc * p.na0 * p.cl0; }, zero, [&] { return p.kln * p.na0 * s.l; },
      [&] { return p.knn * s.na * p.na0; }, zero,
      [&] { return p.inkcc * p.na0 * p.k0 * p.cl0 * p.cl0; }, zero);
  write_row(
      out, kK, [&] { return p.beta / p.gamma * s.na; }, [&] { return p.alpha / p.gamma * s.l; },
      [&] { return channel_flux(p.pk, U, -p.k0, D); }, zero, zero, zero, zero,
      [&] { return p.ikc * p.k0 * p.cl0; }, [&] { return p.inkcc * p.na0 * p.k0 * p.cl0 * p.cl0; },
      [&] { return p.ilkcc * p.l0 * p.k0 * p.cl0 * p.cl0; });
  write_row(
      out, kLi, zero, zero, [&] { return channel_flux(p.pl, U, -p.l0, D); }, zero,
      [&] { return p.ilc * p.l0 * p.cl0; }, [&] { return p.kln * s.na * p.l0; }, zero, zero, zero,
      [&] { return p.ilkcc * p.l0 * p.k0 * p.cl0 * p.cl0; });
  write_row(
      out, kCl, zero, zero, [&] { return channel_flux(p.pcl, U, -p.cl0 * eu, D); },
      [&] { return p.inc * p.na0 * p.cl0; }, [&] { return p.ilc * p.l0 * p.cl0; }, zero, zero,
      [&] { return p.ikc * p.k0 * p.cl0; },
      [&] { return 2.0 * p.inkcc * p.na0 * p.k0 * p.cl0 * p.cl0; },
      [&] { return 2.0 * p.ilkcc * p.l0 * p.k0 * p.cl0 * p.cl0; });

  write_text(out,
             "*        Efflux    PUMPN  PUMPL  EChannel  ENC     ELC     ELN     ENN       EKC    "
             "ENKCC  ELKCC    ");
  write_line_end(out);
  write_row(
      out, kNa, [&] { return -p.beta * s.na; }, zero,
      [&] { return channel_efflux(p.pna, U, s.na, eu, D); }, [&] { return f.ENC; }, zero,
      [&] { return -p.kln * s.na * p.l0; }, [&] { return -p.knn * p.na0 * s.na; }, zero,
      [&] { return f.ENKCC; }, zero);
  // The pump's Li mode moves K only inward, so its K efflux is 0.
  write_row(
      out, kK, zero, zero, [&] { return channel_efflux(p.pk, U, s.k, eu, D); }, zero, zero, zero,
      zero, [&] { return f.EKC; }, [&] { return f.ENKCC; }, [&] { return f.ELKCC; });
  write_row(
      out, kLi, zero, [&] { return -p.alpha * s.l; },
      [&] { return channel_efflux(p.pl, U, s.l, eu, D); }, zero, [&] { return f.ELC; },
      [&] { return -p.kln * p.na0 * s.l; }, zero, zero, zero, [&] { return f.ELKCC; });
  write_row(
      out, kCl, zero, zero, [&] { return channel_flux(p.pcl, U, s.cl, D); }, [&] { return f.ENC; },
      [&] { return f.ELC; }, zero, zero, [&] { return f.EKC; }, [&] { return 2.0 * f.ENKCC; },
      [&] { return 2.0 * f.ELKCC; });

  // The label stands before the value is formed, so a fault in forming it
  // leaves the label in the file.
  write_text(out, "*            OSOR ");
  const OsorValue osor = osor_ratio(p, s, D);
  if (osor.defined) {
    write_real(out, osor.value, 8, 2);
  } else {
    write_text(out, "     n/a");
  }
  write_line_end(out);
  return osor;
}

}  // namespace cb
