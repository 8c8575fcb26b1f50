// A file's kind as an icon in the kind's colour.
import { Archive, Binary, Disc, File, FileText, Image, Music, Package, Video } from "lucide-react";
import { fileKind, type FileKind } from "../../downloads/downloads";
import type { Foreign } from "../../format";

const KIND_ICONS: Record<FileKind, [typeof File, string]> = {
  archive: [Archive, "var(--amber)"],
  executable: [Package, "var(--rose)"],
  disk: [Disc, "var(--cyan)"],
  video: [Video, "var(--violet-3)"],
  audio: [Music, "var(--pink)"],
  document: [FileText, "var(--blue)"],
  image: [Image, "var(--emerald)"],
  binary: [Binary, "var(--slate-400)"],
  other: [File, "var(--grey)"],
};

export function KindIcon({ name, size = 18 }: { name: Foreign; size?: number }) {
  const [Icon, color] = KIND_ICONS[fileKind(name).kind];
  return <Icon size={size} style={{ color }} aria-hidden />;
}
