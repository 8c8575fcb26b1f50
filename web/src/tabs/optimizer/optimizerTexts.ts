// The optimizer tab's own texts, in English and Arabic. Settings names,
// commands and registry paths stay as the system writes them.
import { isolate } from "../../text/bidi";
import { CHANGES_AR, CHANGES_EN, type ChangesTexts } from "./changeTexts";
import type { HeadlineTexts, ParamId } from "./optimizerLogic";

export interface OptimizerTexts extends HeadlineTexts {
  headTitle: string;
  headSubtitle: string;
  inspectSettings: string;
  inspectTip: string;
  refreshAudit: string;
  fullyOptimized: string;
  available: (n: number) => string;
  activeAdapter: string;
  link: (speed: string) => string;
  heroOptimal: string;
  heroSuboptimal: string;
  heroOptimalText: string;
  heroSuboptimalText: string;
  autoRunning: string;
  autoReoptimize: string;
  autoOptimize: string;
  repairButton: string;
  repairTip: string;
  meteredNotice: string;
  meteredNoticeText: string;
  turnOffDataSaver: string;
  restoreTitle: string;
  restoreText: string;
  inspectChanges: string;
  revertOriginal: string;
  phaseBaseline: string;
  phaseApplyingRepair: string;
  phaseApplying: string;
  phaseVerifying: string;
  phaseNote: string;
  verified: string;
  verifiedVia: string;
  done: string;
  revertSettings: string;
  pingLatency: string;
  pingStability: string;
  dnsSpeed: string;
  msFaster: (d: number) => string;
  lockedOptimal: string;
  msSteadier: (d: number) => string;
  steady: string;
  msFasterLookup: (d: number) => string;
  fastRouting: string;
  appliedList: string;
  notAppliedList: string;
  matrixTitle: string;
  matrixCount: string;
  optimal: string;
  suboptimal: string;
  currentSetting: string;
  target: string;
  advanced: string;
  active: string;
  inspect: string;
  hide: string;
  adapterLink: string;
  bottleneck: string;
  bottleneckTip: string;
  activeDns: string;
  automaticDhcp: string;
  viaRouter: string;
  meteredConnection: string;
  meteredHolding: string;
  unmeteredFull: string;
  meteredProtects: string;
  disabled: string;
  enabled: string;
  deliveryOptimization: string;
  doActive: string;
  doBlocked: string;
  congestionProvider: string;
  mtuSize: string;
  inspectExact: string;
  revertOk: (n: number) => string;
  notRestored: (items: string) => string;
  revertFailed: string;
  applyFailed: string;
  cannotChange: (why: string) => string;
  unmeteredOk: string;
  meteredFailed: string;
  autoDriver: string;
  leaks: string;
  blocked: string;
  router: string;
  params: Record<ParamId, { title: string; description: string }>;
  // The inspector.
  inspectorTitle: string;
  inspectorSubtitle: string;
  activeAdapterLabel: string;
  activeNetworkAdapter: string;
  snapshotSaved: string;
  defaultState: string;
  copy: string;
  copied: string;
  copyTip: string;
  baseline: string;
  currentValue: string;
  backupPath: string;
  revertBaseline: string;
  close: string;
  // A run whose probes did not answer: applied, not verified.
  appliedUnverified: string;
  targets: Record<ParamId, string>;
  bytes: (n: number) => string;
  defaultNewReno: string;
  ins: ChangesTexts;
}

const TARGETS_EN: Record<ParamId, string> = {
  congestion: "CUBIC",
  mtu: "",
  rss: "Enabled (All Cores)",
  autotuning: "Normal (16 MB)",
  eee: "Disabled (Zero Jitter)",
  p2p: "Blocked (Zero Waste)",
  dns: "Cloudflare / Google",
  ecn: "Enabled",
};

const TARGETS_AR: Record<ParamId, string> = {
  congestion: "CUBIC",
  mtu: "",
  rss: "مفعّل (كل الأنوية)",
  autotuning: "عادي (16 ميغابايت)",
  eee: "معطّل (بلا تذبذب)",
  p2p: "محظور (بلا هدر)",
  dns: "Cloudflare / Google",
  ecn: "مفعّل",
};

const PARAMS_EN: OptimizerTexts["params"] = {
  congestion: {
    title: "TCP Congestion Control",
    description: "CUBIC maintains line-rate upload & download throughput over real-world lossy broadband links.",
  },
  mtu: {
    title: "MTU & PPPoE Alignment",
    description: "Eliminates PPPoE 8-byte framing fragmentation, reducing ACK latency and packet retransmissions.",
  },
  rss: {
    title: "Multi-Core Offload (RSS)",
    description: "Distributes network packet processing across CPU cores to prevent single-core saturation.",
  },
  autotuning: {
    title: "TCP Window Auto-Tuning",
    description: "Expands TCP receive buffer scaling up to 16 MB, bypassing legacy 64 KB throughput throttling.",
  },
  eee: {
    title: "NIC Micro-Sleep (EEE)",
    description: "Prevents NIC hardware micro-sleep cycles that cause periodic packet latency spikes and jitter.",
  },
  p2p: {
    title: "Background P2P Uploads",
    description: "Blocks Windows Update from seeding data to external internet peers, reserving 100% uplink.",
  },
  dns: { title: "Ultra-Fast Anycast DNS", description: "" },
  ecn: {
    title: "Explicit Congestion (ECN)",
    description: "Allows intermediate routers to signal congestion before packet drop events occur.",
  },
};

const PARAMS_AR: OptimizerTexts["params"] = {
  congestion: {
    title: "التحكم في ازدحام TCP",
    description: "يحافظ CUBIC على أقصى سرعة رفع وتنزيل عبر روابط النطاق العريض الفعلية التي تفقد بعض الحزم.",
  },
  mtu: {
    title: "محاذاة MTU و PPPoE",
    description: "يمنع تجزئة الحزم الناتجة عن ترويسة PPPoE ذات 8 بايت، فيقل تأخير الإقرارات وإعادة الإرسال.",
  },
  rss: {
    title: "توزيع المعالجة على الأنوية (RSS)",
    description: "يوزّع معالجة حزم الشبكة على أنوية المعالج لمنع تشبّع نواة واحدة.",
  },
  autotuning: {
    title: "الضبط التلقائي لنافذة TCP",
    description: "يوسّع مخزن الاستقبال في TCP حتى 16 ميغابايت متجاوزًا حد 64 كيلوبايت القديم.",
  },
  eee: {
    title: "السكون اللحظي لبطاقة الشبكة (EEE)",
    description: "يمنع دورات السكون اللحظي في بطاقة الشبكة التي تسبب قفزات دورية في التأخير والتذبذب.",
  },
  p2p: {
    title: "رفع P2P في الخلفية",
    description: "يمنع تحديثات ويندوز من مشاركة البيانات مع أجهزة خارجية عبر الإنترنت، فتبقى سعة الرفع كاملة لك.",
  },
  dns: { title: "DNS فائق السرعة (Anycast)", description: "" },
  ecn: {
    title: "الإشعار الصريح بالازدحام (ECN)",
    description: "يسمح للموجّهات الوسيطة بالإشارة إلى الازدحام قبل أن تُفقد الحزم.",
  },
};

export const EN: OptimizerTexts = {
  headTitle: "BROLT NETWORK OPTIMIZER · AUTOMATED TUNING",
  headSubtitle: "1-Click automated network tuning with zero-quota verification and total parameter transparency.",
  inspectSettings: "Inspect Settings",
  inspectTip: "Inspect System Settings Changed",
  refreshAudit: "Refresh Audit",
  fullyOptimized: "SYSTEM FULLY OPTIMIZED",
  available: (n) => `${n} ACCELERATIONS AVAILABLE`,
  activeAdapter: "Active Adapter",
  link: (speed) => `${speed} Link`,
  heroOptimal: "Peak Network & Stack Acceleration Active",
  heroSuboptimal: "Automate & Accelerate Entire Network Stack",
  heroOptimalText:
    "All 8 parameters are running at peak settings: CUBIC active, MTU aligned for zero PPPoE fragmentation, and multi-core RSS offload running.",
  heroSuboptimalText:
    "Suboptimal settings detected causing upstream fragmentation and micro-sleep jitter. Brolt Auto-Tune optimizes all parameters in one batch with 1-click backup.",
  autoRunning: "Measuring & Tuning...",
  autoReoptimize: "VERIFY & RE-OPTIMIZE (1-CLICK)",
  autoOptimize: "AUTO-OPTIMIZE ALL SETTINGS (1-CLICK)",
  repairButton: "Emergency Stack Reset",
  repairTip: "Reset Winsock catalog & network stack to defaults",
  meteredNotice: "Notice: Windows is holding back updates in Data Saver mode.",
  meteredNoticeText: "Since you are on an Unlimited plan, turn off Data Saver mode to allow full Windows updates.",
  turnOffDataSaver: "Turn Off Data Saver",
  restoreTitle: "Restore Point Available",
  restoreText: "Original system network baseline backed up before optimization. Revert anytime.",
  inspectChanges: "Inspect Changes",
  revertOriginal: "Revert to Original Settings",
  phaseBaseline: "Measuring current network baseline (zero-quota probe)...",
  phaseApplyingRepair: "Resetting Winsock catalog & TCP/IP stack to defaults...",
  phaseApplying: "Saving restore snapshot & applying automated network optimizations...",
  phaseVerifying: "Verifying results post-optimization...",
  phaseNote: "Taking live measurements before and after to verify real network improvements.",
  verified: "Network Optimization Verified",
  verifiedVia: "Verified via live pre & post connection handshake probes",
  done: "Done & Accept",
  revertSettings: "Revert Settings",
  pingLatency: "Ping Latency",
  pingStability: "Ping Stability",
  dnsSpeed: "DNS Speed",
  msFaster: (d) => `↓ ${d} ms faster`,
  lockedOptimal: "Locked at optimal latency",
  msSteadier: (d) => `↓ ${d} ms steadier`,
  steady: "Steady, lag-spike free",
  msFasterLookup: (d) => `↓ ${d} ms faster lookup`,
  fastRouting: "Fast, reliable routing",
  appliedList: "Applied System Optimizations:",
  notAppliedList: "Could not be applied:",
  matrixTitle: "REAL-TIME NETWORK AUDIT & TRANSPARENCY MATRIX",
  matrixCount: "8 System Parameters Audited",
  optimal: "OPTIMAL",
  suboptimal: "SUBOPTIMAL",
  currentSetting: "Current Setting",
  target: "Auto-Tune Target",
  advanced: "Technical Details & Advanced Settings (For Power Users)",
  active: "Active",
  inspect: "Inspect",
  hide: "Hide",
  adapterLink: "Adapter & Link",
  bottleneck: "(100 Mbps Bottleneck)",
  bottleneckTip: "100 Mbps bottleneck detected (check Ethernet cable/port)",
  activeDns: "Active DNS",
  automaticDhcp: "Automatic (DHCP)",
  viaRouter: "Via Router Gateway",
  meteredConnection: "Metered Connection",
  meteredHolding: "Metered (Holding Updates)",
  unmeteredFull: "Unmetered (Full Updates)",
  meteredProtects: "Enabled (Protects Quota)",
  disabled: "Disabled",
  enabled: "Enabled",
  deliveryOptimization: "Delivery Optimization",
  doActive: "Active (Seeds to internet)",
  doBlocked: "Blocked (No Seeding)",
  congestionProvider: "Congestion Provider",
  mtuSize: "MTU Packet Size",
  inspectExact: "Inspect Exact Changes (Advanced)",
  revertOk: (n) => `Original settings restored successfully (${n} items reverted)!`,
  notRestored: (items) => `Not restored: ${items}`,
  revertFailed: "Failed to revert settings.",
  applyFailed: "Failed to apply preset. (Elevation may have been cancelled).",
  cannotChange: (why) =>
    `Brolt cannot change network settings on this computer, so nothing was measured or changed: ${why}`,
  unmeteredOk: "Unmetered mode restored — Windows updates permitted freely.",
  meteredFailed: "Failed to update metered mode",
  autoDriver: "Auto / Driver",
  leaks: "Active (Leaks)",
  blocked: "Blocked",
  router: "Automatic (Router)",
  params: PARAMS_EN,
  repairTitle: "100% Network Stack Restored",
  repairSubtitle: "Winsock catalog, TCP/IP stack, and DNS resolver cache completely reset to defaults.",
  latencyTitle: (pct) => `↓ ${pct}% Lower Ping Latency`,
  latencySubtitle: (b, a) => `Ping dropped from ${b} ms to ${a} ms with upstream stack bottleneck eliminated.`,
  dnsTitle: (pct) => `↑ ${pct}% Faster Domain Lookups`,
  dnsSubtitle: (a) => `DNS lookup time accelerated to ${a} ms via direct Anycast resolvers.`,
  fasterTitle: (d, a) => `↓ ${d} ms Faster · ${a} ms Peak Ping`,
  fasterSubtitle: "TCP stack tuned with CUBIC algorithm and MTU aligned to eliminate packet fragmentation.",
  jitterTitle: (pct) => `↓ ${pct}% Jitter Reduction`,
  jitterSubtitle: "Zero packet jitter achieved with NIC micro-sleep disabled and RSS multi-core offload active.",
  fullTitle: (a) => `Network Fully Accelerated (${a} ms)`,
  fullSubtitle: "All 8 network optimizations verified and applied across your Windows network stack.",
  unverifiedTitle: "Applied; could not verify with live probes",
  unverifiedSubtitle:
    "The settings were applied, but the live probes did not answer, so no before-and-after figures are shown.",
  inspectorTitle: "Optimizer Technical Inspector",
  inspectorSubtitle: "Exact registry keys, PowerShell commands, and network adapter parameters modified.",
  activeAdapterLabel: "Active Adapter:",
  activeNetworkAdapter: "Active Network Adapter",
  snapshotSaved: "Backup Snapshot Saved",
  defaultState: "Default System State",
  copy: "Copy",
  copied: "Copied",
  copyTip: "Copy summary",
  baseline: "Baseline / Previous:",
  currentValue: "Current Applied Value:",
  backupPath: "Backup Path:",
  revertBaseline: "Revert Baseline",
  close: "Close",
  appliedUnverified: "Network Optimization Applied",
  targets: TARGETS_EN,
  bytes: (n) => `${n} Bytes`,
  defaultNewReno: "default (NewReno)",
  ins: CHANGES_EN,
};

export const AR: OptimizerTexts = {
  headTitle: "محسّن شبكة BROLT · ضبط تلقائي",
  headSubtitle: "ضبط تلقائي للشبكة بنقرة واحدة، مع تحقق لا يستهلك من الحصة وشفافية كاملة في كل إعداد.",
  inspectSettings: "فحص الإعدادات",
  inspectTip: "فحص إعدادات النظام التي تغيّرت",
  refreshAudit: "تحديث الفحص",
  fullyOptimized: "النظام محسّن بالكامل",
  available: (n) => `${n} تحسينات متاحة`,
  activeAdapter: "المحوّل النشط",
  link: (speed) => `رابط ${speed}`,
  heroOptimal: "تسريع الشبكة والحزمة في أعلى مستوى",
  heroSuboptimal: "أتمتة وتسريع حزمة الشبكة بالكامل",
  heroOptimalText:
    "جميع الإعدادات الثمانية في أفضل حالاتها: CUBIC نشط، وMTU مضبوط دون تجزئة PPPoE، وتوزيع RSS على الأنوية يعمل.",
  heroSuboptimalText:
    "تم رصد إعدادات غير مثالية تسبب تجزئة في الرفع وتذبذبًا بسبب السكون اللحظي. يضبط Brolt جميع الإعدادات دفعة واحدة مع نسخة احتياطية بنقرة واحدة.",
  autoRunning: "جارٍ القياس والضبط...",
  autoReoptimize: "تحقق وأعد التحسين (نقرة واحدة)",
  autoOptimize: "تحسين جميع الإعدادات تلقائيًا (نقرة واحدة)",
  repairButton: "إعادة ضبط الحزمة الطارئة",
  repairTip: "إعادة كتالوج Winsock وحزمة الشبكة إلى الإعدادات الافتراضية",
  meteredNotice: "تنبيه: ويندوز يؤجل التحديثات في وضع توفير البيانات.",
  meteredNoticeText: "بما أن باقتك غير محدودة، أوقف وضع توفير البيانات للسماح بتحديثات ويندوز كاملة.",
  turnOffDataSaver: "إيقاف توفير البيانات",
  restoreTitle: "نقطة استعادة متاحة",
  restoreText: "تم حفظ إعدادات الشبكة الأصلية قبل التحسين. يمكنك التراجع في أي وقت.",
  inspectChanges: "فحص التغييرات",
  revertOriginal: "العودة إلى الإعدادات الأصلية",
  phaseBaseline: "جارٍ قياس الأداء الحالي للشبكة (فحص لا يستهلك من الحصة)...",
  phaseApplyingRepair: "جارٍ إعادة كتالوج Winsock وحزمة TCP/IP إلى الإعدادات الافتراضية...",
  phaseApplying: "جارٍ حفظ نقطة الاستعادة وتطبيق تحسينات الشبكة...",
  phaseVerifying: "جارٍ التحقق من النتائج بعد التحسين...",
  phaseNote: "نأخذ قياسات مباشرة قبل التحسين وبعده للتحقق من التحسن الفعلي.",
  verified: "تم التحقق من تحسين الشبكة",
  verifiedVia: "تم التحقق عبر فحوص اتصال مباشرة قبل التحسين وبعده",
  done: "تم وقبول",
  revertSettings: "التراجع عن الإعدادات",
  pingLatency: "زمن الاستجابة",
  pingStability: "ثبات الاستجابة",
  dnsSpeed: "سرعة DNS",
  msFaster: (d) => `↓ أسرع بـ ${d} ms`,
  lockedOptimal: "ثابت عند أفضل زمن استجابة",
  msSteadier: (d) => `↓ أثبت بـ ${d} ms`,
  steady: "ثابت بلا قفزات",
  msFasterLookup: (d) => `↓ استعلام أسرع بـ ${d} ms`,
  fastRouting: "توجيه سريع وموثوق",
  appliedList: "تحسينات النظام المطبّقة:",
  notAppliedList: "تعذّر تطبيقها:",
  matrixTitle: "فحص الشبكة المباشر ومصفوفة الشفافية",
  matrixCount: "تم فحص 8 إعدادات للنظام",
  optimal: "مثالي",
  suboptimal: "غير مثالي",
  currentSetting: "الإعداد الحالي",
  target: "هدف الضبط التلقائي",
  advanced: "التفاصيل التقنية والإعدادات المتقدمة (للمستخدمين المتقدمين)",
  active: "نشط",
  inspect: "فحص",
  hide: "إخفاء",
  adapterLink: "المحوّل والرابط",
  bottleneck: "(اختناق 100 ميغابت)",
  bottleneckTip: "تم رصد اختناق عند 100 ميغابت/ث (افحص كابل الإيثرنت أو المنفذ)",
  activeDns: "DNS النشط",
  automaticDhcp: "تلقائي (DHCP)",
  viaRouter: "عبر الموجّه",
  meteredConnection: "الاتصال المحدود",
  meteredHolding: "محدود (التحديثات مؤجلة)",
  unmeteredFull: "غير محدود (تحديثات كاملة)",
  meteredProtects: "مفعّل (يحمي الحصة)",
  disabled: "معطّل",
  enabled: "مفعّل",
  deliveryOptimization: "تحسين التسليم",
  doActive: "نشط (يشارك عبر الإنترنت)",
  doBlocked: "محظور (بلا مشاركة)",
  congestionProvider: "خوارزمية الازدحام",
  mtuSize: "حجم حزمة MTU",
  inspectExact: "فحص التغييرات بدقة (متقدم)",
  revertOk: (n) => `تمت استعادة الإعدادات الأصلية بنجاح (تم التراجع عن ${n} عنصر)!`,
  notRestored: (items) => `لم تتم استعادة: ${isolate(items)}`,
  revertFailed: "تعذّر التراجع عن الإعدادات.",
  applyFailed: "تعذّر تطبيق الإعداد المسبق. (ربما أُلغيت صلاحية المسؤول).",
  cannotChange: (why) =>
    `لا يستطيع ${isolate("Brolt")} تغيير إعدادات الشبكة على هذا الجهاز، لذلك لم يُقَس أو يُغيَّر شيء: ${isolate(why)}`,
  unmeteredOk: "تمت استعادة الوضع غير المحدود — تحديثات ويندوز مسموحة بحرية.",
  meteredFailed: "تعذّر تحديث وضع الاتصال المحدود",
  autoDriver: "تلقائي / حسب التعريف",
  leaks: "نشط (يسرّب البيانات)",
  blocked: "محظور",
  router: "تلقائي (الموجّه)",
  params: PARAMS_AR,
  repairTitle: "تمت استعادة حزمة الشبكة بنسبة 100%",
  repairSubtitle: "أُعيد كتالوج Winsock وحزمة TCP/IP وذاكرة DNS المؤقتة إلى الإعدادات الافتراضية بالكامل.",
  latencyTitle: (pct) => `↓ زمن استجابة أقل بنسبة ${pct}%`,
  latencySubtitle: (b, a) => `انخفض زمن الاستجابة من ${b} ms إلى ${a} ms بعد إزالة الاختناق في الحزمة.`,
  dnsTitle: (pct) => `↑ استعلامات نطاقات أسرع بنسبة ${pct}%`,
  dnsSubtitle: (a) => `تسارع زمن استعلام DNS إلى ${a} ms عبر خوادم Anycast مباشرة.`,
  fasterTitle: (d, a) => `↓ أسرع بـ ${d} ms · ذروة الاستجابة ${a} ms`,
  fasterSubtitle: "تم ضبط حزمة TCP بخوارزمية CUBIC ومحاذاة MTU لمنع تجزئة الحزم.",
  jitterTitle: (pct) => `↓ انخفاض التذبذب بنسبة ${pct}%`,
  jitterSubtitle: "انعدم تذبذب الحزم بعد تعطيل السكون اللحظي لبطاقة الشبكة وتفعيل توزيع RSS.",
  fullTitle: (a) => `الشبكة مسرّعة بالكامل (${a} ms)`,
  fullSubtitle: "تم التحقق من تحسينات الشبكة الثمانية وتطبيقها على حزمة الشبكة لديك.",
  unverifiedTitle: "تم التطبيق؛ تعذّر التحقق بالفحوص المباشرة",
  unverifiedSubtitle: "طُبّقت الإعدادات، لكن الفحوص المباشرة لم تُجب، لذا لا تظهر أرقام قبل التحسين وبعده.",
  inspectorTitle: "المفتش التقني للمحسّن",
  inspectorSubtitle: "مفاتيح السجل وأوامر PowerShell وإعدادات محوّل الشبكة التي تغيّرت بالضبط.",
  activeAdapterLabel: "المحوّل النشط:",
  activeNetworkAdapter: "محوّل الشبكة النشط",
  snapshotSaved: "تم حفظ النسخة الاحتياطية",
  defaultState: "حالة النظام الافتراضية",
  copy: "نسخ",
  copied: "تم النسخ",
  copyTip: "نسخ الملخص",
  baseline: "السابق / الأصلي:",
  currentValue: "القيمة المطبّقة حاليًا:",
  backupPath: "مسار النسخة الاحتياطية:",
  revertBaseline: "التراجع إلى الأصل",
  close: "إغلاق",
  appliedUnverified: "تم تطبيق تحسين الشبكة",
  targets: TARGETS_AR,
  bytes: (n) => `${n} بايت`,
  defaultNewReno: "افتراضي (NewReno)",
  ins: CHANGES_AR,
};

// The dns parameter's description names the two resolvers it aims for.
export function dnsDescription(isArabic: boolean, cloudflare: string, google: string): string {
  return isArabic
    ? `تمر الاستعلامات عبر عقد توجيه Anycast منخفضة التأخير لدى Cloudflare (${cloudflare}) و Google (${google}).`
    : `Lookups go through low-latency anycast routing nodes of the Cloudflare (${cloudflare}) and Google (${google}) resolvers.`;
}
