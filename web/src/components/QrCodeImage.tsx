// A QR code drawn here in the page: what it holds (an invite code, a session
// id) must not go to a third-party image service.
import QRCode from "qrcode";
import { useEffect, useState } from "react";

export function QrCodeImage({
  text,
  size,
  alt,
  testId,
  keepSpace = false,
}: {
  text: string;
  size: number;
  alt: string;
  testId?: string;
  keepSpace?: boolean; // hold the code's place while it is drawn
}) {
  const [src, setSrc] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    QRCode.toDataURL(text, { width: size, margin: 2, color: { dark: "#a78bfaff", light: "#0e0e18ff" } }).then(
      (url) => live && setSrc(url),
      () => live && setSrc(null),
    );
    return () => {
      live = false;
    };
  }, [text, size]);
  if (src) return <img src={src} width={size} height={size} alt={alt} data-testid={testId} />;
  return keepSpace ? <div style={{ width: size, height: size }} /> : null;
}
