// The changes dialog's texts, in English and Arabic. Commands,
// registry paths and value names stay as Windows writes them.
export interface ChangesTexts {
  dnsTitle: string;
  dhcpRouterIsp: string;
  ispDefault: string;
  dnsNote: string;
  doTitle: string;
  registryDword: string;
  key: string;
  doP2pOn: string;
  doP2pOff: string;
  doNote: string;
  eeeTitle: string;
  adapterHardware: string;
  microSleep: string;
  eeeOff: string;
  eeeOn: string;
  eeeUnknown: string;
  latencyImpact: string;
  zeroJitter: string;
  normalOperation: string;
  eeeNote: string;
  tcpTitle: string;
  level: string;
  tcpNote: string;
  ccTitle: string;
  currentProvider: string;
  optimalTarget: string;
  cubicTarget: string;
  defaultWord: string;
  ccNote: string;
  mtuTitle: string;
  currentMtu: string;
  optimalMtu: string;
  aligned: string;
  preventsSplits: string;
  mtuNote: string;
  rssTitle: string;
  hardwareOffload: string;
  rssLabel: string;
  rssOn: string;
  ecnLabel: string;
  ecnOn: string;
  rssNote: string;
  cacheTitle: string;
  cacheNote: string;
}

export const CHANGES_EN: ChangesTexts = {
  dnsTitle: "DNS Server Addresses",
  dhcpRouterIsp: "DHCP (Router / ISP)",
  ispDefault: "ISP Default (DHCP)",
  dnsNote: "Lookups go to the resolvers above; reverting restores the previous list or DHCP.",
  doTitle: "Delivery Optimization (P2P Seeding)",
  registryDword: "Registry DWORD",
  key: "Key:",
  doP2pOn: "3 (Internet P2P Enabled)",
  doP2pOff: "1 (LAN Only / Internet Blocked)",
  doNote: "Stops update data being uploaded to other computers on the internet.",
  eeeTitle: "Energy-Efficient Ethernet (EEE)",
  adapterHardware: "Adapter Hardware",
  microSleep: "Micro-Sleep State:",
  eeeOff: "Disabled (Micro-sleep blocked)",
  eeeOn: "Enabled (Default)",
  eeeUnknown: "N/A (Wi-Fi or Unsupported)",
  latencyImpact: "Latency Impact:",
  zeroJitter: "Zero Wakeup Jitter (Locked)",
  normalOperation: "Normal Operation",
  eeeNote: "A sleeping adapter adds a wake-up delay to the first packet after a pause.",
  tcpTitle: "TCP Window Auto-Tuning",
  level: "Level:",
  tcpNote: "Lets the receive window grow with the link's speed and delay.",
  ccTitle: "TCP Congestion Provider (CUBIC)",
  currentProvider: "Current Provider:",
  optimalTarget: "Optimal Target:",
  cubicTarget: "CUBIC (Loss-Resistant)",
  defaultWord: "default",
  ccNote: "Keeps throughput up on links that lose the odd packet.",
  mtuTitle: "Packet MTU & PPPoE Alignment",
  currentMtu: "Current MTU:",
  optimalMtu: "Optimal Wire MTU:",
  aligned: "(Aligned)",
  preventsSplits: "(Prevents PPPoE Splits)",
  mtuNote: "Packets that fit the line's frame are never split in two.",
  rssTitle: "Multi-Core RSS & ECN Signalling",
  hardwareOffload: "Hardware Offload",
  rssLabel: "Receive-Side Scaling (RSS):",
  rssOn: "Enabled (All CPU Cores)",
  ecnLabel: "ECN Capability:",
  ecnOn: "Enabled (Router Early Notice)",
  rssNote: "Spreads receive work over the processor's cores; routers may flag congestion early.",
  cacheTitle: "Windows DNS Cache",
  cacheNote: "The resolver cache is emptied so the new servers answer at once.",
};

export const CHANGES_AR: ChangesTexts = {
  dnsTitle: "عناوين خوادم DNS",
  dhcpRouterIsp: "DHCP (الموجّه / مزود الخدمة)",
  ispDefault: "افتراضي مزود الخدمة (DHCP)",
  dnsNote: "تذهب الاستعلامات إلى الخوادم أعلاه؛ والتراجع يعيد القائمة السابقة أو DHCP.",
  doTitle: "تحسين التسليم (مشاركة P2P)",
  registryDword: "قيمة DWORD في السجل",
  key: "المفتاح:",
  doP2pOn: "3 (مشاركة P2P عبر الإنترنت مفعّلة)",
  doP2pOff: "1 (الشبكة المحلية فقط / الإنترنت محظور)",
  doNote: "يمنع رفع بيانات التحديثات إلى أجهزة أخرى عبر الإنترنت.",
  eeeTitle: "إيثرنت الموفّر للطاقة (EEE)",
  adapterHardware: "عتاد المحوّل",
  microSleep: "حالة السكون اللحظي:",
  eeeOff: "معطّل (السكون اللحظي ممنوع)",
  eeeOn: "مفعّل (الافتراضي)",
  eeeUnknown: "غير متاح (واي فاي أو غير مدعوم)",
  latencyImpact: "الأثر على التأخير:",
  zeroJitter: "لا تذبذب عند الاستيقاظ (مثبّت)",
  normalOperation: "تشغيل عادي",
  eeeNote: "المحوّل النائم يضيف تأخير استيقاظ لأول حزمة بعد التوقف.",
  tcpTitle: "الضبط التلقائي لنافذة TCP",
  level: "المستوى:",
  tcpNote: "يسمح لنافذة الاستقبال بالنمو مع سرعة الرابط وتأخيره.",
  ccTitle: "مزود التحكم في ازدحام TCP (CUBIC)",
  currentProvider: "المزود الحالي:",
  optimalTarget: "الهدف الأمثل:",
  cubicTarget: "CUBIC (مقاوم لفقد الحزم)",
  defaultWord: "افتراضي",
  ccNote: "يحافظ على السرعة في الروابط التي تفقد حزمة بين حين وآخر.",
  mtuTitle: "حجم MTU ومحاذاة PPPoE",
  currentMtu: "MTU الحالي:",
  optimalMtu: "MTU الأمثل للخط:",
  aligned: "(مُحاذى)",
  preventsSplits: "(يمنع تقسيم PPPoE)",
  mtuNote: "الحزم التي تناسب إطار الخط لا تُقسم أبدًا إلى اثنتين.",
  rssTitle: "توزيع RSS على الأنوية وإشارات ECN",
  hardwareOffload: "تفريغ إلى العتاد",
  rssLabel: "توزيع الاستقبال (RSS):",
  rssOn: "مفعّل (كل أنوية المعالج)",
  ecnLabel: "دعم ECN:",
  ecnOn: "مفعّل (إنذار مبكر من الموجّه)",
  rssNote: "يوزّع عمل الاستقبال على أنوية المعالج؛ وقد تنبّه الموجّهات إلى الازدحام مبكرًا.",
  cacheTitle: "ذاكرة DNS المؤقتة في ويندوز",
  cacheNote: "تُفرَّغ ذاكرة المحلّل المؤقتة لتجيب الخوادم الجديدة فورًا.",
};
